# How often the target-size search lands in its window, and at what cost
# (see target_size_bench.cc).
add_executable(bench_target_size target_size_bench.cc)
target_link_libraries(bench_target_size PRIVATE task_target_size img_codecs
                      testing_util benchmark::benchmark)
target_compile_definitions(bench_target_size PRIVATE
                           TOOL_BIN_DIR="${TOOL_BIN_DIR}"
                           CORPUS_DIR="${CORPUS_DIR}")
