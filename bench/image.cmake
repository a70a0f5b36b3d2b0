# The image route under load: a stand-in service with one task whose
# thumbnail is made (bench/load/image.sh drives it with wrk and curl).
add_executable(image_server image_server.cc)
target_link_libraries(image_server PRIVATE web base)
