# The run-time binding of our thumbnail library (tools/epeg). Whatever links
# `thumblib` gets a run path to the tool folder, where libepeg.so is built,
# so dlopen finds the library through the normal search; the library is built
# before anything that uses the binding. The run path is written as DT_RPATH
# (not DT_RUNPATH): dlopen consults the executable's DT_RPATH whoever the
# caller is, and under the sanitizers the caller is their runtime library.
add_library(thumblib STATIC thumblib/thumb_library.cc)
target_link_libraries(thumblib PUBLIC base PRIVATE ${CMAKE_DL_LIBS})
target_link_options(thumblib INTERFACE "-Wl,--disable-new-dtags,-rpath,${TOOL_BIN_DIR}")
add_dependencies(thumblib epeg)

svc_test(thumblib_test SOURCES thumblib/thumb_library_test.cc
         LIBS thumblib)
