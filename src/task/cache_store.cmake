# The cache folder: kept copies of images with their index, thumbnail names.
add_library(task_cache_store STATIC task/cache_store.cc task/cache_index.cc
                                    task/cache_names.cc task/cache_compact.cc)
target_link_libraries(task_cache_store PUBLIC base util_files)

svc_test(task_cache_store_test
         SOURCES task/cache_names_test.cc task/cache_index_test.cc
                 task/cache_store_test.cc task/cache_compact_test.cc
         LIBS task_cache_store util_files)

# The kill test runs a driver process that keeps copies of images over and
# over and kills it at random instants.
add_executable(cache_store_kill_driver task/cache_store_kill_driver.cc)
target_link_libraries(cache_store_kill_driver PRIVATE task_cache_store)
svc_test(cache_store_kill_test SOURCES task/cache_store_kill_test.cc
         LIBS task_cache_store)
add_dependencies(cache_store_kill_test cache_store_kill_driver)
target_compile_definitions(cache_store_kill_test PRIVATE
    KILL_DRIVER_PATH="$<TARGET_FILE:cache_store_kill_driver>")
