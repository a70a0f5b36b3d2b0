# Thumbnail dispatch: EXIF thumbnail, thumbnail library, or resampling.
add_library(img_thumbnail STATIC img/thumbnail.cc)
target_link_libraries(img_thumbnail PUBLIC base img_format thumblib
                      PRIVATE exif)

svc_test(img_thumbnail_test SOURCES img/thumbnail_test.cc
         LIBS img_thumbnail thumblib_dir_for_tests)

# Memory exhaustion in the resampler and the thumbnail path. The binary
# replaces the global operator new, so it stands alone.
svc_test(img_out_of_memory_test SOURCES img/out_of_memory_test.cc
         LIBS img_thumbnail img_format)
