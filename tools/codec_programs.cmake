# codec programs gathered into TOOL_BIN_DIR (filled in by its owner)
