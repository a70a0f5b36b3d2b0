#include "rpc/rpc_service.h"

#include <string>

#include "rpc/rpc.pb.h"
#include "rpc/tick_stream.h"
#include "task/pipeline.h"

namespace rpc {
namespace {

using google::protobuf::Message;

web::UnaryHandler NotImplementedUnary(const std::string& name) {
  return [message = "method " + name + " not implemented"](
             web::CallContext&, const Message&, Message&) {
    return web::GrpcStatus{web::GrpcCode::kUnimplemented, message};
  };
}

web::ServerStreamHandler NotImplementedStream(const std::string& name) {
  return [message = "method " + name + " not implemented"](
             web::CallContext&, const Message&, web::ServerWriter&) {
    return web::GrpcStatus{web::GrpcCode::kUnimplemented, message};
  };
}

web::GrpcMethod Unary(const std::string& name, const Message& request,
                      const Message& response, web::UnaryHandler handler) {
  web::GrpcMethod method;
  method.path = "/Service/" + name;
  method.request_prototype = &request;
  method.response_prototype = &response;
  method.unary = std::move(handler);
  return method;
}

web::GrpcMethod Stream(const std::string& name, const Message& request,
                       const Message& response,
                       web::ServerStreamHandler handler) {
  web::GrpcMethod method;
  method.path = "/Service/" + name;
  method.request_prototype = &request;
  method.response_prototype = &response;
  method.server_stream = std::move(handler);
  return method;
}

// Compresses one file on the request thread; a failure fails the call with
// status 2 and the error's text.
web::GrpcStatus CompressSyncHandler(web::CallContext&, const Message& request,
                                    Message& response) {
  const auto& req = static_cast<const CompressSyncRequest&>(request);
  task::CompressSyncResult r = task::CompressSync(
      req.path(), req.has_options() ? &req.options() : nullptr);
  if (r.e) return web::GrpcStatus{web::GrpcCode::kUnknown, r.e->text()};
  auto& resp = static_cast<CompressSyncResponse&>(response);
  resp.set_compressed_size(r.compressedSize);
  resp.set_compressed_path(r.outputPath);
  resp.set_type(r.format);
  resp.set_status(CompressSyncResponse::SUCCESS);
  return web::GrpcStatus{};
}

}  // namespace

void RegisterService(web::GrpcService& service) {
  service.Register(Unary("Compress", CompressRequest::default_instance(),
                         SuccessResponse::default_instance(),
                         NotImplementedUnary("Compress")));
  service.Register(Unary("Restore", IdsRequest::default_instance(),
                         SuccessResponse::default_instance(),
                         NotImplementedUnary("Restore")));
  service.Register(Unary("Remove", IdsRequest::default_instance(),
                         SuccessResponse::default_instance(),
                         NotImplementedUnary("Remove")));
  service.Register(
      Unary("CompressSync", CompressSyncRequest::default_instance(),
            CompressSyncResponse::default_instance(), CompressSyncHandler));
  service.Register(Stream("Include", IncludeRequest::default_instance(),
                          IncludeProgressResponse::default_instance(),
                          NotImplementedStream("Include")));
  service.Register(Stream("CompressProgress", EmptyRequest::default_instance(),
                          CompressProgressResponse::default_instance(),
                          NotImplementedStream("CompressProgress")));
  service.Register(Stream(
      "SubscribeTick", EmptyRequest::default_instance(),
      Tick::default_instance(),
      [](web::CallContext& ctx, const Message&, web::ServerWriter& writer) {
        return ServeTicks(ctx, writer);
      }));
}

}  // namespace rpc
