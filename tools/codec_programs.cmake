# Puts the seven codec programs into ${TOOL_BIN_DIR} under the names the
# service runs them by. mozjpeg's cjpeg comes from tools/setup_mozjpeg.sh (run
# by scripts/setup); the others are Debian's. A missing program is reported at
# configure time and left out, so the tests that need it skip.
# A Windows build takes them, as <name>.exe, from the folder of
# scripts/win64-codecs, which builds them from the same sources when missing.
set(MOZJPEG_VERSION 8.0.0)
if(DEFINED ENV{IMGSVC_CACHE_DIR})
  set(_imgsvc_cache $ENV{IMGSVC_CACHE_DIR})
else()
  set(_imgsvc_cache /var/cache/imgsvc)
endif()
set(MOZJPEG_CJPEG ${_imgsvc_cache}/mozjpeg-${MOZJPEG_VERSION}/cjpeg
    CACHE FILEPATH "mozjpeg's cjpeg, run as cjpeg-mod")

# name in the tool folder -> program
set(_codec_programs
    "cjpeg-mod=${MOZJPEG_CJPEG}"
    "pngquant-mod=/usr/bin/pngquant"
    "advdef=/usr/bin/advdef"
    "advpng=/usr/bin/advpng"
    "gifsicle=/usr/bin/gifsicle"
    "gif2webp=/usr/bin/gif2webp"
    "cwebp=/usr/bin/cwebp")
if(WIN32)
  set(_win64_codecs ${CMAKE_SOURCE_DIR}/scripts/win64-codecs)
  execute_process(COMMAND ${_win64_codecs} --dir COMMAND_ERROR_IS_FATAL ANY
                  OUTPUT_VARIABLE WIN64_CODECS_DIR OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(_win64_programs)
  foreach(entry IN LISTS _codec_programs)
    string(REGEX REPLACE "=.*" ".exe" name "${entry}")
    list(APPEND _win64_programs "${name}=${WIN64_CODECS_DIR}/${name}")
  endforeach()
  set(_codec_programs ${_win64_programs})
  list(TRANSFORM _win64_programs REPLACE "^[^=]*=" "")
  add_custom_command(
    OUTPUT ${WIN64_CODECS_DIR}/.complete ${_win64_programs}
    COMMAND ${_win64_codecs}
    COMMENT "codec programs for Windows (scripts/win64-codecs)"
    USES_TERMINAL VERBATIM)
  # The folder's name changes with the recipe's files.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_win64_codecs}
               ${CMAKE_CURRENT_LIST_DIR}/win64/qsort_merge.c
               ${CMAKE_CURRENT_LIST_DIR}/win64/qsort_merge.h
               ${CMAKE_CURRENT_LIST_DIR}/win64/utf8.manifest)
endif()

set(_codec_outputs)
foreach(entry IN LISTS _codec_programs)
  string(REPLACE "=" ";" pair "${entry}")
  list(GET pair 0 name)
  list(GET pair 1 program)
  if(NOT EXISTS "${program}" AND NOT WIN32)
    message(WARNING "codec program ${name}: ${program} not found "
                    "(run scripts/setup); ${TOOL_BIN_DIR}/${name} is left out")
    continue()
  endif()
  set(dest ${TOOL_BIN_DIR}/${name})
  add_custom_command(
    OUTPUT ${dest}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${TOOL_BIN_DIR}
    COMMAND ${CMAKE_COMMAND} -E copy ${program} ${dest}
    DEPENDS ${program}
    COMMENT "tool folder: ${name}"
    VERBATIM)
  list(APPEND _codec_outputs ${dest})
endforeach()

add_custom_target(codec_programs ALL DEPENDS ${_codec_outputs})
