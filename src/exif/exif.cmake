# EXIF reader over a TIFF directory walker.
add_library(exif STATIC exif/exif.cc exif/tiff.cc)
target_link_libraries(exif PUBLIC base)
