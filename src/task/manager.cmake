# The task manager: the waiting queue, the registry with its include scan,
# and the worker with its compression slots.
add_library(task_manager STATIC task/queue.cc task/manager.cc task/worker.cc
                                task/compress_events.cc)
target_link_libraries(task_manager PUBLIC base task_image task_errors
                      PRIVATE task_cache_store util_scan)

svc_test(task_manager_test
         SOURCES task/queue_test.cc task/manager_test.cc task/worker_test.cc
                 task/worker_pipeline_test.cc
         LIBS task_manager util_files img_codecs thumblib_dir_for_tests)
