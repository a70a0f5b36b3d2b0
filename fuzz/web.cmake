# (fuzzer fragment, filled in by its owner)
