# What a compression result keeps of its source (testing/fidelity.h), and the
# program the end-to-end tests run on source and result (image_fidelity).
add_library(fidelity STATIC EXCLUDE_FROM_ALL testing/fidelity.cc)
target_link_libraries(fidelity PUBLIC base PRIVATE JPEG::JPEG PNG::PNG GIF::GIF
                                            ZLIB::ZLIB)

add_executable(image_fidelity testing/image_fidelity_main.cc)
target_link_libraries(image_fidelity PRIVATE fidelity)

svc_test(fidelity_test SOURCES testing/fidelity_test.cc LIBS fidelity)
