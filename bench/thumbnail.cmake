# Thumbnail time and peak memory against vipsthumbnail (thumbnail_bench.cc);
# bench_thumbnail_one is its child process for whole-process comparisons.
add_executable(bench_thumbnail_one thumbnail_one.cc)
target_link_libraries(bench_thumbnail_one PRIVATE img_thumbnail thumblib)
# The thumbnail library is loaded from the tool folder.
target_compile_definitions(bench_thumbnail_one PRIVATE
                           TOOL_BIN_DIR="${TOOL_BIN_DIR}")
add_dependencies(bench_thumbnail_one epeg)

add_executable(bench_thumbnail thumbnail_bench.cc)
target_link_libraries(bench_thumbnail PRIVATE img_thumbnail thumblib img_format
                      testing_util JPEG::JPEG)
target_compile_definitions(bench_thumbnail PRIVATE TOOL_BIN_DIR="${TOOL_BIN_DIR}")
add_dependencies(bench_thumbnail bench_thumbnail_one)
