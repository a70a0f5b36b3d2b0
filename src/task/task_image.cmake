# TaskImage with its path rules, backup and thumbnail files, and the
# compression pipeline (Compress of a task, CompressSync).
add_library(task_image STATIC task/task_image.cc)
target_link_libraries(task_image PUBLIC base rpc task_errors
                      PRIVATE util_files img_format img_thumbnail)

svc_test(task_image_test SOURCES task/task_image_test.cc LIBS task_image
         util_files)
