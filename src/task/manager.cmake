# The task manager: the waiting queue, the registry with its include scan,
# and the worker with its compression slots.
add_library(task_manager STATIC task/queue.cc task/manager.cc task/worker.cc)
target_link_libraries(task_manager PUBLIC base task_image task_errors
                      PRIVATE util_scan)

set(TASK_MANAGER_TEST_SOURCES task/queue_test.cc task/manager_test.cc
                              task/worker_test.cc)
if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/task/pipeline.cc)
  list(APPEND TASK_MANAGER_TEST_SOURCES task/pipeline_placeholder_for_test.cc)
endif()
svc_test(task_manager_test SOURCES ${TASK_MANAGER_TEST_SOURCES}
         LIBS task_manager util_files)
