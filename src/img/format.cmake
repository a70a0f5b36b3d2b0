# The image-format code: the picture type, format detection, one decoder per
# format behind a dispatcher, the resampler, the PNG encoder, the JPEG segment
# model, the PNG chunk scan, the GIF block walk, the EXIF orientation of
# pixels, the PNM writer, the WebP metadata muxer and the whole-file check.
add_library(img_format STATIC
  img/image.cc img/detect.cc img/decoder_util.cc img/decode.cc
  img/jpeg_decoder.cc img/png_io.cc img/png_decoder.cc img/gif_decoder.cc
  img/resample.cc img/png_resample.cc img/png_encoder.cc img/jpeg_segments.cc
  img/png_chunks.cc img/gif_structure.cc img/orientation.cc img/webp_mux.cc
  img/pnm_encoder.cc img/whole_file.cc)
target_link_libraries(img_format PUBLIC base PRIVATE util_files JPEG::JPEG
                                    PNG::PNG ZLIB::ZLIB GIF::GIF
                                    Threads::Threads)

svc_test(img_format_test
         SOURCES img/detect_test.cc img/decode_test.cc img/resample_test.cc
                 img/png_encoder_test.cc img/jpeg_segments_test.cc
                 img/png_chunks_test.cc img/gif_structure_test.cc
                 img/orientation_test.cc img/webp_mux_test.cc
                 img/whole_file_test.cc
         LIBS img_format PNG::PNG)

# PNG rows resampled as they are decoded, against the whole-picture path.
svc_test(img_png_resample_test SOURCES img/png_resample_test.cc
         LIBS img_thumbnail ZLIB::ZLIB)
