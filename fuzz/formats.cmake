# Fuzzers of the image-format parsers; seeds in fuzz/corpus/<name>/.
svc_fuzzer(jpeg_segments_fuzzer SOURCE jpeg_segments_fuzzer.cc
           LIBS img_format exif)
svc_fuzzer(png_chunks_fuzzer SOURCE png_chunks_fuzzer.cc LIBS img_format)
svc_fuzzer(decode_fuzzer SOURCE decode_fuzzer.cc LIBS img_format)
svc_fuzzer(exif_fuzzer SOURCE exif_fuzzer.cc LIBS exif)
# The row-by-row PNG path against the whole-picture one.
svc_fuzzer(png_rows_fuzzer SOURCE png_rows_fuzzer.cc LIBS img_format)
# The GIF block walk, in memory and in small reads, against a plain walk.
svc_fuzzer(gif_structure_fuzzer SOURCE gif_structure_fuzzer.cc LIBS img_format)
