# TaskImage with its backup and thumbnail files, where a result goes, and
# the compression pipeline (Compress of a task, CompressSync).
add_library(task_image STATIC task/task_image.cc task/pipeline.cc
                              task/file_names.cc task/compress_options.cc
                              task/output_claims.cc
                              task/thumbnail_maker.cc)
target_link_libraries(task_image PUBLIC base task_errors util_files task_cache_store
                      PRIVATE util_scan img_format img_thumbnail img_codecs
                              task_target_size Boost::headers)

svc_test(task_image_test
         SOURCES task/task_image_test.cc task/pipeline_test.cc
                 task/file_names_test.cc task/thumbnail_maker_test.cc
         LIBS task_image util_files img_codecs)
target_compile_definitions(task_image_test PRIVATE
                           TOOL_BIN_DIR="${TOOL_BIN_DIR}")

# The kill test runs a driver process that compresses in place and kills it
# at random instants.
add_executable(pipeline_kill_driver task/pipeline_kill_driver.cc)
target_link_libraries(pipeline_kill_driver PRIVATE task_image)
svc_test(pipeline_kill_test SOURCES task/pipeline_kill_test.cc
         LIBS task_image task_cache_store)
add_dependencies(pipeline_kill_test pipeline_kill_driver)
target_compile_definitions(pipeline_kill_test PRIVATE
    TOOL_BIN_DIR="${TOOL_BIN_DIR}"
    KILL_DRIVER_PATH="$<TARGET_FILE:pipeline_kill_driver>")
