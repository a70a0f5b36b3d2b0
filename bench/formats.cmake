# Detection, header reads, EXIF thumbnails and resampling (formats_bench.cc).
add_executable(bench_formats formats_bench.cc)
target_link_libraries(bench_formats PRIVATE img_format exif benchmark::benchmark)
target_compile_definitions(bench_formats PRIVATE CORPUS_DIR="${CORPUS_DIR}")
