# The codec tool runner and one adapter per codec program.
add_library(img_codecs STATIC img/codec_runner.cc img/codecs.cc)
target_link_libraries(img_codecs PUBLIC base PRIVATE img_format util_files)

svc_test(img_codecs_test
         SOURCES img/codec_runner_test.cc img/codecs_test.cc
         LIBS img_codecs img_format platform_test_support)
# The real-program tests look for the codec programs here and skip the ones
# that are missing.
target_compile_definitions(img_codecs_test PRIVATE
                           TOOL_BIN_DIR="${TOOL_BIN_DIR}")

# A stand-in codec program that refuses long names as a Windows program that
# is not long-path aware does.
add_executable(codec_stand_in img/codec_stand_in.cc)
add_dependencies(img_codecs_test codec_stand_in)
target_compile_definitions(img_codecs_test PRIVATE
                           CODEC_STAND_IN="$<TARGET_FILE:codec_stand_in>")
