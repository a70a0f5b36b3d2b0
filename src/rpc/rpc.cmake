# The RPC contract (rpc.proto, compiled by protoc into the build folder), its
# compact text form and the clock stream (library rpc); the handlers, the
# include and progress streams and the method table the gRPC-Web bridge
# dispatches to (library rpc_handlers, which sits above the task manager).

# The schema is compiled from its own folder so that it registers under the
# file name "rpc.proto"; the generated files land in <build>/gen/rpc/ and are
# included as "rpc/rpc.pb.h".
set(RPC_GEN_DIR ${CMAKE_CURRENT_BINARY_DIR}/gen)
add_custom_command(
  OUTPUT ${RPC_GEN_DIR}/rpc/rpc.pb.cc ${RPC_GEN_DIR}/rpc/rpc.pb.h
  COMMAND ${CMAKE_COMMAND} -E make_directory ${RPC_GEN_DIR}/rpc
  COMMAND protobuf::protoc --cpp_out=${RPC_GEN_DIR}/rpc
          -I ${CMAKE_CURRENT_SOURCE_DIR}/rpc
          ${CMAKE_CURRENT_SOURCE_DIR}/rpc/rpc.proto
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/rpc/rpc.proto protobuf::protoc
  COMMENT "protoc rpc.proto"
  VERBATIM)

add_library(rpc STATIC
  ${RPC_GEN_DIR}/rpc/rpc.pb.cc
  rpc/text_format.cc
  rpc/tick_stream.cc)
target_include_directories(rpc PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${RPC_GEN_DIR})
target_link_libraries(rpc PUBLIC protobuf::libprotobuf base)

svc_test(rpc_test
  SOURCES rpc/text_format_test.cc rpc/rpc_proto_test.cc
          rpc/tick_stream_test.cc
  LIBS rpc)

add_library(rpc_handlers STATIC
  rpc/progress_stream.cc
  rpc/include_stream.cc
  rpc/rpc_service.cc)
target_link_libraries(rpc_handlers PUBLIC rpc base task_manager task_image
                      util_utf8)

svc_test(rpc_handlers_test
  SOURCES rpc/progress_stream_test.cc rpc/include_stream_test.cc
          rpc/rpc_service_test.cc
  LIBS rpc_handlers)
