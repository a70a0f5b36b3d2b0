# The service binary, build/<kind>/src/imgsvc.
add_executable(imgsvc main.cc)
target_link_libraries(imgsvc PRIVATE options web rpc_handlers rpc task_manager
                      task_image task_cache_store base)
# Symbol names in the stack traces of failure reports (ELF only).
if(NOT WIN32)
  target_link_options(imgsvc PRIVATE -rdynamic)
endif()

# Process-level tests: they start the built binary.
svc_test(imgsvc_process_test SOURCES main_test.cc
         LIBS base platform_test_support)
add_dependencies(imgsvc_process_test imgsvc)
target_compile_definitions(imgsvc_process_test PRIVATE
                           IMGSVC_PATH="$<TARGET_FILE:imgsvc>")

# The codec adapters and the thumbnail library binding are used by the
# compression and preview paths. The binary loads libepeg.so from the tool
# folder named by -binDir.
target_link_libraries(imgsvc PRIVATE img_codecs img_thumbnail thumblib)


# The release folder (cmake --install, or scripts/package): the service and
# the recovery program at its top, the tool folder beside them.
install(TARGETS imgsvc RUNTIME DESTINATION .)
