# The service host: options of the process, listener, router, gRPC-Web
# bridge.
add_library(options STATIC app/options.cc app/flags.cc)
target_include_directories(options PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})

include(${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake)
svc_embed_file(no_thumbnail_cc FILE web/assets/no-thumbnail.png
               SYMBOL kNoThumbnailPng NAMESPACE web::embedded)

add_library(web STATIC
  ${no_thumbnail_cc}
  web/assets.cc
  web/base64.cc
  web/blocking_channel.cc
  web/call_state.cc
  web/connection.cc
  web/dispatch.cc
  web/failure_report.cc
  web/grpc_web.cc
  web/handler_pool.cc
  web/http_date.cc
  web/image_route.cc
  web/log_text.cc
  web/message_cost.cc
  web/refusals.cc
  web/request_parser.cc
  web/response_body.cc
  web/router.cc
  web/routes.cc
  web/server.cc
  web/static_file.cc)
target_include_directories(web PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(web PUBLIC base protobuf::libprotobuf Boost::headers
                      Threads::Threads)
# Beast speaks std::string_view in every file that includes it.
target_compile_definitions(web PUBLIC BOOST_BEAST_USE_STD_STRING_VIEW)

svc_test(web_test
  SOURCES app/flags_test.cc app/options_test.cc web/assets_test.cc web/base64_test.cc
          web/grpc_web_test.cc web/handler_pool_test.cc web/http_date_test.cc
          web/image_route_test.cc
          web/message_cost_test.cc web/refusals_test.cc
          web/request_parser_test.cc web/router_test.cc web/server_test.cc
          web/static_file_test.cc
  LIBS options web platform_test_support)
