# Compiling files into the service.
#
#   svc_embed_file(OUT_VAR FILE <path> SYMBOL <name> [NAMESPACE <ns>])
#
# Generates, at build time, a .cc in the build directory that defines
#   extern const unsigned char <name>[];     the file's bytes
#   extern const std::size_t <name>Size;     their number
# in namespace <ns> (default "embedded"), and stores the .cc's path in
# OUT_VAR for a target's sources. The .cc is made again whenever the file
# changes. Declare the two symbols yourself where they are used.
#
# The same file runs in script mode (cmake -P) to write the .cc.

if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${INPUT}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  # Twenty bytes a line.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REPEAT "0x[0-9a-f][0-9a-f]," 20 line)
  string(REGEX REPLACE "(${line})" "\\1\n    " bytes "${bytes}")
  get_filename_component(name "${INPUT}" NAME)
  file(WRITE "${OUTPUT}.tmp"
       "// Generated from ${name} at build time; do not edit.\n"
       "#include <cstddef>\n\n"
       "namespace ${NAMESPACE} {\n\n"
       "extern const unsigned char ${SYMBOL}[];\n"
       "extern const std::size_t ${SYMBOL}Size;\n\n"
       "alignas(16) const unsigned char ${SYMBOL}[${size} + 1] = {\n"
       "    ${bytes}0x00};\n"
       "const std::size_t ${SYMBOL}Size = ${size};\n\n"
       "}  // namespace ${NAMESPACE}\n")
  file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
  return()
endif()

set(SVC_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(svc_embed_file out_var)
  cmake_parse_arguments(E "" "FILE;SYMBOL;NAMESPACE" "" ${ARGN})
  if(NOT E_NAMESPACE)
    set(E_NAMESPACE embedded)
  endif()
  get_filename_component(input ${E_FILE} ABSOLUTE)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/embedded/${E_SYMBOL}.cc)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory
            ${CMAKE_CURRENT_BINARY_DIR}/embedded
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output}
            -DSYMBOL=${E_SYMBOL} -DNAMESPACE=${E_NAMESPACE}
            -P ${SVC_EMBED_SCRIPT}
    DEPENDS ${input} ${SVC_EMBED_SCRIPT}
    COMMENT "Embedding ${E_FILE}"
    VERBATIM)
  set(${out_var} ${output} PARENT_SCOPE)
endfunction()
