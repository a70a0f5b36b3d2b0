# The method table and the request line, per call.
add_executable(rpc_bench rpc_bench.cc)
target_link_libraries(rpc_bench PRIVATE rpc_handlers benchmark::benchmark)
# Events per second through the CompressProgress subscriber, against a
# design that writes to the client under the slot lock.
add_executable(progress_events_bench progress_events_bench.cc)
target_link_libraries(progress_events_bench PRIVATE rpc_handlers web
                      benchmark::benchmark)
