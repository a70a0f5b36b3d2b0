# The process runner, the listener's socket calls, and what the service's
# process sets up and reports about itself: one implementation a platform,
# chosen here, compiled into `base`, which everything links.
if(WIN32)
  set(platform_os win32)
else()
  set(platform_os posix)
endif()
target_sources(base PRIVATE platform/command_line.cc)
foreach(concept IN ITEMS process socket descriptors diagnostics local_time
                         startup)
  target_sources(base PRIVATE platform/${concept}_${platform_os}.cc)
endforeach()
if(WIN32)
  target_link_libraries(base PUBLIC ws2_32)
endif()
