# The recursive image walk of the include scan, and the names of the
# temporary files beside images: made here and left alone by the scan.
add_library(util_scan STATIC util/scan.cc util/temp_names.cc)
target_include_directories(util_scan PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(util_scan PUBLIC base PRIVATE Boost::headers)

svc_test(util_scan_test SOURCES util/scan_test.cc LIBS util_scan)
svc_test(util_temp_names_test SOURCES util/temp_names_test.cc LIBS util_scan)
