# Thumbnail benchmarks against vipsthumbnail (see thumbnail_bench.cc).
add_executable(bench_thumbnail thumbnail_bench.cc)
target_link_libraries(bench_thumbnail PRIVATE img_thumbnail thumblib
                      img_format epeg testing_util benchmark::benchmark)
