# The method table and the request line, per call.
add_executable(rpc_bench rpc_bench.cc)
target_link_libraries(rpc_bench PRIVATE rpc benchmark::benchmark)
