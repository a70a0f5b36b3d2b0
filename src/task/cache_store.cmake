add_library(task_cache_store STATIC task/cache_store.cc)
target_link_libraries(task_cache_store PUBLIC base PRIVATE util_files)
