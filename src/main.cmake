# The service binary, build/<kind>/src/imgsvc.
add_executable(imgsvc main.cc)
target_link_libraries(imgsvc PRIVATE options web rpc base)
target_link_options(imgsvc PRIVATE -rdynamic)
