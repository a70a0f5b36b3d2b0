# imgsvc-recover: lists the originals kept in a cache folder and puts them
# back, also after the service has ended. Built as
# build/<kind>/src/imgsvc-recover.
add_library(recover STATIC recover/recover.cc)
target_link_libraries(recover PUBLIC base PRIVATE options task_cache_store
                      util_files)

add_executable(imgsvc-recover recover/recover_main.cc)
target_link_libraries(imgsvc-recover PRIVATE recover)

# The unit tests call the library; the process tests start the built binary.
svc_test(recover_test SOURCES recover/recover_test.cc
         LIBS recover task_cache_store util_files)
add_dependencies(recover_test imgsvc-recover)
target_compile_definitions(recover_test PRIVATE
                           RECOVER_PATH="$<TARGET_FILE:imgsvc-recover>")

install(TARGETS imgsvc-recover RUNTIME DESTINATION .)
