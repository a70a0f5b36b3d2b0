# Format detection, decoders, resampler, PNG encoder, JPEG segments, PNG chunks.
add_library(img_format STATIC img/format.cc img/jpeg_segments.cc
                              img/png_chunks.cc)
target_link_libraries(img_format PUBLIC base PRIVATE JPEG::JPEG PNG::PNG
                                                     GIF::GIF Threads::Threads)

svc_test(img_format_test
         SOURCES img/format_test.cc img/jpeg_segments_test.cc
                 img/png_chunks_test.cc
         LIBS img_format)
