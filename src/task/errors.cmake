# The named compression errors, getFileSize and errorWithSize.
add_library(task_errors STATIC task/errors.cc)
target_link_libraries(task_errors PUBLIC base)

svc_test(task_errors_test SOURCES task/errors_test.cc LIBS task_errors)
