# MakeUtf8Valid, for texts that go into RPC messages.
add_library(util_utf8 STATIC util/utf8.cc)
target_include_directories(util_utf8 PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})

svc_test(util_utf8_test SOURCES util/utf8_test.cc LIBS util_utf8)
