# The compact text form over every message of the schema; seeds in
# fuzz/corpus/rpc_text/.
svc_fuzzer(rpc_text_fuzzer SOURCE rpc_text_fuzzer.cc LIBS rpc)
