// The per-call work of the method table outside the bridge: look up the
// method, make fresh messages, decode the request, run the handler; and the
// request line the command handlers print.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "rpc/rpc.pb.h"
#include "rpc/rpc_service.h"
#include "rpc/text_format.h"
#include "task/manager.h"

namespace {

class IdleContext : public web::CallContext {
 public:
  bool IsDone() override { return false; }
  bool WaitDone(std::chrono::milliseconds) override { return false; }
};

CompressRequest TypicalCompress(int ids) {
  CompressRequest request;
  for (int i = 1; i <= ids; ++i) request.add_ids(i);
  request.mutable_options()->set_output_dir("/home/user/Pictures/out");
  request.mutable_options()->set_format("webp_lossy");
  request.mutable_options()->set_targetsize(200000);
  return request;
}

void BM_UnaryCall(benchmark::State& state) {
  // The service's registry, with the default cache folder (the working
  // directory): the calls queue work on it.
  task::StartManager(task::CacheStore());
  web::GrpcService service;
  rpc::ProgressSlot progress;
  rpc::RegisterService(service, progress);
  const std::string body = TypicalCompress(10).SerializeAsString();
  IdleContext ctx;
  for (auto _ : state) {
    const web::GrpcMethod* method = service.Find("/Service/Compress");
    std::unique_ptr<google::protobuf::Message> request(
        method->request_prototype->New());
    std::unique_ptr<google::protobuf::Message> response(
        method->response_prototype->New());
    request->ParseFromString(body);
    web::GrpcStatus status = method->unary(ctx, *request, *response);
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_UnaryCall);

void BM_RequestLine(benchmark::State& state) {
  const CompressRequest request = TypicalCompress(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(rpc::RequestLine("Compress", request));
  }
}
BENCHMARK(BM_RequestLine)->Arg(1)->Arg(100)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
