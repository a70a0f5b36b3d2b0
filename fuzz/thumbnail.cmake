# Fuzzer of our thumbnail library; seeds in fuzz/corpus/epeg/.
svc_fuzzer(epeg_fuzzer SOURCE epeg_fuzzer.cc LIBS epeg)
