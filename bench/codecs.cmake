# What the codec runner costs over starting the same program from a shell,
# and what the JPEG post-processing saves (see codecs_bench.cc).
add_executable(bench_codecs codecs_bench.cc)
target_link_libraries(bench_codecs PRIVATE img_codecs img_format testing_util
                      benchmark::benchmark)
target_compile_definitions(bench_codecs PRIVATE TOOL_BIN_DIR="${TOOL_BIN_DIR}"
                                                CORPUS_DIR="${CORPUS_DIR}")
