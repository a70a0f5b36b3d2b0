#include "rpc/tick_stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "rpc/rpc.pb.h"
#include "rpc/rpc_test_fakes.h"

namespace rpc {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using testing::FakeCallContext;

// Records every tick; `on_send` runs after recording, with the count so far,
// and its result is what Send returns.
class FakeWriter : public web::ServerWriter {
 public:
  struct Sent {
    Clock::time_point at;
    int64_t timestamp;
  };
  explicit FakeWriter(std::function<bool(int)> on_send)
      : on_send_(std::move(on_send)) {}

  bool Send(const google::protobuf::Message& message) override {
    const auto& tick = dynamic_cast<const Tick&>(message);
    int n;
    {
      std::lock_guard<std::mutex> lock(mu_);
      sent_.push_back({Clock::now(), tick.timestamp()});
      n = static_cast<int>(sent_.size());
    }
    return on_send_(n);
  }
  bool SendSerialized(std::string_view payload) override {
    Tick tick;
    if (!tick.ParseFromArray(payload.data(),
                             static_cast<int>(payload.size()))) {
      return false;
    }
    return Send(tick);
  }
  std::vector<Sent> sent() {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
  }

 private:
  std::function<bool(int)> on_send_;
  std::mutex mu_;
  std::vector<Sent> sent_;
};

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(SubscribeTickConcurrentTest, TicksOncePerSecondUntilTheCallEnds) {
  FakeCallContext ctx;
  FakeWriter writer([&](int n) {
    if (n == 3) ctx.Cancel();  // the client goes away after the third tick
    return true;
  });
  const int64_t before = UnixNow();
  const Clock::time_point start = Clock::now();
  web::GrpcStatus status;
  std::thread call([&] { status = ServeTicks(ctx, writer); });
  call.join();

  EXPECT_EQ(status.code, web::GrpcCode::kOk);
  const auto sent = writer.sent();
  ASSERT_EQ(sent.size(), 3u);
  // Not at once: tick k never comes before k periods have passed. The upper
  // bound is loose.
  EXPECT_LT(sent[0].at - start, 5s);
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_GE(sent[i].at - start, (i + 1) * 1s) << i;
    if (i > 0) {
      EXPECT_EQ(sent[i].timestamp, sent[i - 1].timestamp + 1) << i;
    }
  }
  EXPECT_GE(sent[0].timestamp, before);
  EXPECT_LE(sent.back().timestamp, UnixNow());
}

TEST(SubscribeTickConcurrentTest, EndsWhileWaitingForTheFirstTick) {
  FakeCallContext ctx;
  FakeWriter writer([](int) { return true; });
  web::GrpcStatus status{web::GrpcCode::kUnknown, "unset"};
  std::thread call([&] { status = ServeTicks(ctx, writer); });
  std::this_thread::sleep_for(100ms);
  ctx.Cancel();
  call.join();  // returns without waiting out the period
  EXPECT_EQ(status.code, web::GrpcCode::kOk);
  EXPECT_TRUE(writer.sent().empty());
}

TEST(SubscribeTickConcurrentTest, FailedSendsDoNotEndTheStream) {
  FakeCallContext ctx;
  FakeWriter writer([&](int n) {
    if (n == 2) ctx.Cancel();
    return false;  // the client is gone, but only the context says so
  });
  const web::GrpcStatus status = ServeTicks(ctx, writer, 20ms);
  EXPECT_EQ(status.code, web::GrpcCode::kOk);
  EXPECT_EQ(writer.sent().size(), 2u);
}

TEST(SubscribeTickConcurrentTest, SlowSendSkipsMissedTicksInsteadOfBursting) {
  FakeCallContext ctx;
  FakeWriter writer([&](int n) {
    if (n == 1) std::this_thread::sleep_for(250ms);  // past 4 deadlines
    if (n == 3) ctx.Cancel();
    return true;
  });
  const Clock::time_point start = Clock::now();
  ServeTicks(ctx, writer, 50ms);
  const auto sent = writer.sent();
  ASSERT_EQ(sent.size(), 3u);
  // The stall ends after about 300 ms; had the missed deadlines been sent,
  // ticks 2 and 3 would follow at once. Skipped, they wait for the deadlines
  // at 350 and 400 ms.
  EXPECT_GE(sent[2].at - start, 400ms);
}

TEST(SubscribeTickConcurrentTest, DoneBeforeStartSendsNothing) {
  FakeCallContext ctx;
  ctx.Cancel();
  FakeWriter writer([](int) { return true; });
  EXPECT_EQ(ServeTicks(ctx, writer).code, web::GrpcCode::kOk);
  EXPECT_TRUE(writer.sent().empty());
}

}  // namespace
}  // namespace rpc
