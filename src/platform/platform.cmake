# Every operating-system call of the service: one concept a header, one
# implementation a platform, chosen here. They are part of `base`, which
# everything links.
if(WIN32)
  set(platform_os win32)
else()
  set(platform_os posix)
endif()
target_sources(base PRIVATE platform/path_rules.cc platform/memory.cc
                            platform/command_line.cc)
foreach(concept IN ITEMS platform pages memory os_error paths files
                         folder_walk library process socket descriptors
                         diagnostics local_time startup)
  target_sources(base PRIVATE platform/${concept}_${platform_os}.cc)
endforeach()
if(WIN32)
  target_sources(base PRIVATE platform/win32_util.cc)
  target_link_libraries(base PUBLIC ws2_32)
else()
  target_link_libraries(base PRIVATE ${CMAKE_DL_LIBS})
endif()

# The calls tests make themselves (environment, client sockets, child
# processes); only test binaries link it.
add_library(platform_test_support STATIC
            platform/test_support_${platform_os}.cc)
target_link_libraries(platform_test_support PUBLIC base)

svc_test(platform_test
         SOURCES platform/path_rules_test.cc platform/files_test.cc
                 platform/folder_walk_test.cc
         LIBS base)

# The heap's figures are the whole process's: a program of its own.
svc_test(platform_memory_test SOURCES platform/memory_test.cc LIBS base)

# The program the runner's tests start: prints its arguments, floods its
# streams, exits or dies as asked, or starts programs itself through the
# runner. On Windows it reads the wide command line (wmain), as the codec
# programs' C runtime does.
add_executable(process_test_child platform/process_test_child.cc)
target_link_libraries(process_test_child PRIVATE base)
if(WIN32)
  target_link_options(process_test_child PRIVATE -municode)
endif()

svc_test(platform_process_test
         SOURCES platform/command_line_test.cc platform/process_test.cc
         LIBS base platform_test_support)
add_dependencies(platform_process_test process_test_child)
target_compile_definitions(platform_process_test PRIVATE
                           PROCESS_TEST_CHILD="$<TARGET_FILE:process_test_child>")

svc_test(platform_startup_test SOURCES platform/startup_test.cc LIBS base)
