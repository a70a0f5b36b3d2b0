// Cost of the request paths of the service host without sockets: a unary
// gRPC-Web call through the bridge (decode, handler, encode) in both
// framings, GET /info through the router, and the dispatch decision.
#include <benchmark/benchmark.h>
#include <google/protobuf/wrappers.pb.h>

#include <string>

#include "web/base64.h"
#include "web/grpc_service.h"
#include "web/grpc_web.h"
#include "web/router.h"
#include "web/routes.h"

namespace web {
namespace {

// Accepts whatever it is given and reports success each time, so the code under test is never
// stopped by a failed send and no socket cost enters the timing.
class NullChannel : public ResponseChannel {
 public:
  bool WriteResponse(HttpResponse& response) override {
    // Beast sets the Content-Length or chunked header from the body here, so this part of sending
    // is still timed.
    response.prepare_payload();
    benchmark::DoNotOptimize(response.body().data());
    return true;
  }
  bool StartChunked(HttpResponseHead&) override { return true; }
  bool WriteChunk(std::string_view) override { return true; }
  bool EndChunked() override { return true; }
};

// A call that is never cancelled; WaitDone returns at once instead of waiting out its duration.
class NeverDone : public CallContext {
 public:
  bool IsDone() override { return false; }
  bool WaitDone(std::chrono::milliseconds) override { return false; }
};

GrpcService EchoService() {
  using google::protobuf::StringValue;
  GrpcService service;
  // Both prototypes are StringValue, which is what makes the handler's unchecked static_casts
  // valid; change the types and the casts together.
  service.Register({"/Bench/Echo", &StringValue::default_instance(),
                    &StringValue::default_instance(),
                    [](CallContext&, const google::protobuf::Message& req,
                       google::protobuf::Message& res) {
                      static_cast<StringValue&>(res).set_value(
                          static_cast<const StringValue&>(req).value());
                      return GrpcStatus{};
                    },
                    nullptr});
  return service;
}

void BM_UnaryCall(benchmark::State& state) {
  const bool text = state.range(0) == 1;
  const GrpcService service = EchoService();
  const GrpcWebBridge bridge(service);
  google::protobuf::StringValue m;
  m.set_value("/some/path/to/an/image.jpg");
  std::string body;
  // Flag 0 marks an uncompressed data frame. The 26-character path serializes to 28 bytes, the
  // 5-byte gRPC prefix makes 33, and base64 turns that into 44 characters.
  AppendFrame(0, m.SerializeAsString(), &body);
  HttpRequest req{http::verb::post, "/Bench/Echo", 11};
  req.set(http::field::content_type,
          text ? "application/grpc-web-text" : "application/grpc-web+proto");
  // Encoded once, before the loop, so the text variant is not charged for the client's side of the
  // work.
  req.body() = text ? Base64Encode(body) : body;
  http::fields extra;
  extra.set(http::field::access_control_allow_origin, "*");
  extra.set(http::field::access_control_allow_headers, "*");
  NullChannel out;
  NeverDone ctx;
  for (auto _ : state) bridge.Serve(req, extra, ctx, out);
}
// Reported as text:0 for binary framing and text:1 for base64.
BENCHMARK(BM_UnaryCall)->Arg(0)->Arg(1)->ArgName("text");

void BM_InfoRoute(benchmark::State& state) {
  Router router(/*verbose=*/false);
  AddRoutes(router);
  // Drops each log line it receives, which keeps output cost out of the figure.
  router.SetLogSinkForTesting(
      [](std::string_view line) { benchmark::DoNotOptimize(line.data()); });
  HttpRequest req{http::verb::get, "/info", 11};
  NullChannel out;
  for (auto _ : state) router.Serve(req, "127.0.0.1", out);
}
BENCHMARK(BM_InfoRoute);

}  // namespace
}  // namespace web

BENCHMARK_MAIN();
