# EXIF reader over a TIFF directory walker.
add_library(exif STATIC exif/exif.cc exif/tiff.cc)
target_link_libraries(exif PUBLIC base)

svc_test(exif_test SOURCES exif/exif_test.cc exif/tiff_test.cc
         LIBS exif img_format)
