#include "rpc/rpc_service.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "rpc/rpc.pb.h"

namespace rpc {
namespace {

class DoneContext : public web::CallContext {
 public:
  bool IsDone() override { return true; }
  bool WaitDone(std::chrono::milliseconds) override { return true; }
};

class NullWriter : public web::ServerWriter {
 public:
  bool Send(const google::protobuf::Message&) override { return true; }
};

TEST(RegisterServiceTest, MethodTable) {
  web::GrpcService service;
  RegisterService(service);

  const struct {
    std::string name;
    std::string request;
    std::string response;
    bool stream;
    bool implemented;
  } methods[] = {
      {"Compress", "CompressRequest", "SuccessResponse", false, false},
      {"Restore", "IdsRequest", "SuccessResponse", false, false},
      {"Remove", "IdsRequest", "SuccessResponse", false, false},
      {"CompressSync", "CompressSyncRequest", "CompressSyncResponse", false,
       true},
      {"Include", "IncludeRequest", "IncludeProgressResponse", true, false},
      {"CompressProgress", "EmptyRequest", "CompressProgressResponse", true,
       false},
      {"SubscribeTick", "EmptyRequest", "Tick", true, true},
  };
  for (const auto& m : methods) {
    SCOPED_TRACE(m.name);
    const web::GrpcMethod* method = service.Find("/Service/" + m.name);
    ASSERT_NE(method, nullptr);
    EXPECT_EQ(method->path, "/Service/" + m.name);
    ASSERT_NE(method->request_prototype, nullptr);
    ASSERT_NE(method->response_prototype, nullptr);
    EXPECT_EQ(method->request_prototype->GetDescriptor()->full_name(),
              m.request);
    EXPECT_EQ(method->response_prototype->GetDescriptor()->full_name(),
              m.response);
    EXPECT_EQ(static_cast<bool>(method->server_stream), m.stream);
    EXPECT_NE(static_cast<bool>(method->unary), m.stream);

    // Called the way the bridge calls it, on fresh instances.
    DoneContext ctx;
    std::unique_ptr<google::protobuf::Message> request(
        method->request_prototype->New());
    web::GrpcStatus status;
    if (m.stream) {
      NullWriter writer;
      status = method->server_stream(ctx, *request, writer);
    } else {
      std::unique_ptr<google::protobuf::Message> response(
          method->response_prototype->New());
      status = method->unary(ctx, *request, *response);
    }
    if (m.name == "CompressSync") {
      // An empty path names no file: the call fails with status 2.
      EXPECT_EQ(status.code, web::GrpcCode::kUnknown);
      EXPECT_FALSE(status.message.empty());
    } else if (m.implemented) {
      EXPECT_EQ(status.code, web::GrpcCode::kOk);
    } else {
      EXPECT_EQ(status.code, web::GrpcCode::kUnimplemented);
      EXPECT_EQ(status.message, "method " + m.name + " not implemented");
    }
  }
}

TEST(RegisterServiceTest, OtherPathsAreUnknown) {
  web::GrpcService service;
  RegisterService(service);
  for (const char* path :
       {"/Service/compress", "/Service/", "/Service/Compress/", "/Compress",
        "Service/Compress", "/service/Compress", "/x.Service/Compress"}) {
    EXPECT_EQ(service.Find(path), nullptr) << path;
  }
}

}  // namespace
}  // namespace rpc
