# Include of a large tree against find(1); a program, not a Google Benchmark,
# because one side is a child process and the sides alternate.
add_executable(scan_bench scan_bench.cc)
target_link_libraries(scan_bench PRIVATE task_manager)
