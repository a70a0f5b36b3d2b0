# Every operating-system call of the service: one concept a header, one
# implementation a platform, chosen here. They are part of `base`, which
# everything links.
set(platform_concepts platform pages memory os_error paths files folder_walk
                      library)
target_sources(base PRIVATE platform/path_rules.cc platform/memory.cc)
foreach(concept IN LISTS platform_concepts)
  if(WIN32)
    target_sources(base PRIVATE platform/${concept}_win32.cc)
  else()
    target_sources(base PRIVATE platform/${concept}_posix.cc)
  endif()
endforeach()
if(WIN32)
  target_sources(base PRIVATE platform/win32_util.cc)
else()
  target_link_libraries(base PRIVATE ${CMAKE_DL_LIBS})
endif()

svc_test(platform_test
         SOURCES platform/path_rules_test.cc platform/files_test.cc
                 platform/folder_walk_test.cc
         LIBS base)

# The heap's figures are the whole process's: a program of its own.
svc_test(platform_memory_test SOURCES platform/memory_test.cc LIBS base)
