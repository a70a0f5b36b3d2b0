# Service host: the request paths without sockets. The socket-level load
# test is bench/load/run.sh (wrk).
add_executable(web_bench web_bench.cc)
target_link_libraries(web_bench PRIVATE web benchmark::benchmark)
