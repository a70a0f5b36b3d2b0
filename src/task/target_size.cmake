# The target-size search: the three strategies, the scale search and the JPEG
# quality bisection.
add_library(task_target_size STATIC task/target_size.cc)
target_link_libraries(task_target_size PUBLIC base task_errors thumblib
                      PRIVATE img_codecs img_format util_files util_scan)

svc_test(task_target_size_test SOURCES task/target_size_test.cc
         LIBS task_target_size img_codecs img_format thumblib_dir_for_tests)
# The real-program tests look for the codec programs here and skip the ones
# that are missing.
target_compile_definitions(task_target_size_test PRIVATE
                           TOOL_BIN_DIR="${TOOL_BIN_DIR}")
