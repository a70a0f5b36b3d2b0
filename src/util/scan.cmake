# The recursive image walk of the include scan.
add_library(util_scan STATIC util/scan.cc)
target_include_directories(util_scan PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})

svc_test(util_scan_test SOURCES util/scan_test.cc LIBS util_scan)
