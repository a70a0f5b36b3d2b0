# File helpers: CopyFile and the durable replace steps.
add_library(util_files STATIC util/files.cc util/file_id.cc)
target_link_libraries(util_files PUBLIC base PRIVATE util_scan)

svc_test(util_files_test SOURCES util/files_test.cc LIBS util_files)
