# svc_test(NAME SOURCES src... LIBS lib...)
# One GoogleTest binary per component, registered with CTest. Tests that
# exercise threads carry "Concurrent" in their name; the test script runs
# those again under ThreadSanitizer.
function(svc_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} testing_util GTest::gmock
                        GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                       WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
endfunction()
