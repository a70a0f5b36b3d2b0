# Puts the seven codec programs into ${TOOL_BIN_DIR} under the names the
# service runs them by. mozjpeg's cjpeg comes from tools/setup_mozjpeg.sh (run
# by scripts/setup); the others are Debian's. A missing program is reported at
# configure time and left out, so the tests that need it skip.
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

set(_codec_outputs)
foreach(entry IN LISTS _codec_programs)
  string(REPLACE "=" ";" pair "${entry}")
  list(GET pair 0 name)
  list(GET pair 1 program)
  if(NOT EXISTS "${program}")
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
