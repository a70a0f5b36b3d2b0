# The run-time binding of our thumbnail library (tools/epeg). The library is
# loaded from the tool folder the program names (the service's -binDir), never
# through a run path into the build tree: a copied or installed service would
# load a stale library or none. The library is built before anything that
# uses the binding.
add_library(thumblib STATIC thumblib/thumb_library.cc)
target_link_libraries(thumblib PUBLIC base)
add_dependencies(thumblib epeg)

# Test programs that reach the library link this: it names ${TOOL_BIN_DIR}
# as the library's folder before main runs.
add_library(thumblib_dir_for_tests OBJECT thumblib/library_dir_for_tests.cc)
target_link_libraries(thumblib_dir_for_tests PUBLIC thumblib)
target_compile_definitions(thumblib_dir_for_tests PRIVATE
                           TOOL_BIN_DIR="${TOOL_BIN_DIR}")

svc_test(thumblib_test SOURCES thumblib/thumb_library_test.cc
         LIBS thumblib thumblib_dir_for_tests)
target_compile_definitions(thumblib_test PRIVATE
                           TOOL_BIN_DIR="${TOOL_BIN_DIR}")
# A stand-in library (testdata/planted_library) that marks its own load.
if(IMGSVC_TESTS)
  target_compile_definitions(thumblib_test PRIVATE
                             PLANTED_LIBRARY="$<TARGET_FILE:planted_library>")
  add_dependencies(thumblib_test planted_library)
endif()
