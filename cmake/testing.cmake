# svc_test(NAME SOURCES src... LIBS lib...)
# One GoogleTest binary per component, registered with CTest. Tests that
# exercise threads carry "Concurrent" in their name; the test script runs
# those again under ThreadSanitizer. A cross build (Windows, tested under
# Wine) lists a program's tests when CTest runs, not when it is built, so
# that building needs no Wine and a program that cannot start fails as a test.
# A build that leaves tests out (IMGSVC_TESTS=OFF, no GoogleTest installed)
# still defines the program, so that the fragments can add to it, but never
# builds or registers it.
function(svc_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT IMGSVC_TESTS)
    add_executable(${name} EXCLUDE_FROM_ALL ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} testing_util)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} testing_util GTest::gmock
                        GTest::gtest_main Threads::Threads)
  if(CMAKE_CROSSCOMPILING)
    # The first program under Wine also makes the Wine prefix.
    set(discovery PRE_TEST)
    set(timeout 300)
    # Under Wine a test's output can stay open well after its program has
    # ended (Wine's own background programs may hold it), so its limit is
    # generous.
    set(test_timeout 900)
  else()
    set(discovery POST_BUILD)
    set(timeout 60)
    set(test_timeout 300)
  endif()
  # A test that hangs (a thread that died leaves its waiter waiting) fails
  # instead of holding the run for ever: CTest sets no limit of its own.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT ${timeout}
                       DISCOVERY_MODE ${discovery}
                       WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
                       PROPERTIES TIMEOUT ${test_timeout})
endfunction()
