// Events per second through the CompressProgress subscriber when many tiny
// tasks finish at once: `threads` compression threads each report start and
// success for a burst of tasks, and one subscriber writes every event to its
// client as gRPC-Web frames.
//
// Two forms of the same work, alternated by the benchmark order:
//   Outbox: the service's ProgressSlot (senders append under the slot lock,
//           the call's own thread writes);
//   DirectSend: every sender writes to the client itself while holding the
//           slot lock, as a design without an outbox does.
// The timed span of both starts when the senders start and ends when the
// subscriber has written the last event; thread start-up is inside it on
// both sides. Counters: events/s delivered, and sender_ms, how long the
// compression threads were busy reporting (what a slow client costs them).
// The two forms are registered alternately for each argument pair.
//
// A slow client is modelled by a writer that spends `write_us` microseconds
// per frame (0: as fast as memory).
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "rpc/progress_stream.h"
#include "rpc/rpc.pb.h"
#include "web/grpc_service.h"
#include "web/grpc_web.h"

namespace {

constexpr int kTasksPerThread = 2000;

// Frames each message the way the bridge does and counts what it wrote.
class FrameWriter : public web::ServerWriter {
 public:
  explicit FrameWriter(int write_us) : write_us_(write_us) {}
  bool Send(const google::protobuf::Message& message) override {
    payload_.clear();
    message.SerializeToString(&payload_);
    return SendPayload();
  }
  bool SendSerialized(std::string_view payload) override {
    payload_.assign(payload);
    return SendPayload();
  }
  bool SendPayload() {
    frames_.clear();
    web::AppendFrame(0, payload_, &frames_);
    if (write_us_ > 0) {
      const auto until = std::chrono::steady_clock::now() +
                         std::chrono::microseconds(write_us_);
      while (std::chrono::steady_clock::now() < until) {
      }
    }
    bytes_ += frames_.size();
    std::lock_guard<std::mutex> lock(mu_);
    ++sent_;
    if (sent_ >= want_) cv_.notify_all();
    return true;
  }
  void Expect(int64_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    sent_ = 0;
    want_ = n;
  }
  void WaitAll() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return sent_ >= want_; });
  }

 private:
  const int write_us_;
  std::string payload_, frames_;
  int64_t bytes_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t sent_ = 0;
  int64_t want_ = 0;
};

class NeverDone : public web::CallContext {
 public:
  void End() {
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
  }
  bool IsDone() override {
    std::lock_guard<std::mutex> lock(mu_);
    return done_;
  }
  bool WaitDone(std::chrono::milliseconds) override { return IsDone(); }

 private:
  std::mutex mu_;
  bool done_ = false;
};

// Runs the burst; returns how long the sender threads took.
double Burst(int threads, const std::function<void(uint64_t)>& task_finished) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> senders;
  for (int t = 0; t < threads; ++t) {
    senders.emplace_back([t, &task_finished] {
      for (int i = 0; i < kTasksPerThread; ++i) {
        task_finished(static_cast<uint64_t>(t) * kTasksPerThread + i + 1);
      }
    });
  }
  for (auto& s : senders) s.join();
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now() - start)
      .count();
}

void BM_Outbox(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const int64_t events = int64_t{2} * threads * kTasksPerThread;
  // Room for the whole burst: this measures speed, not the overflow rule.
  rpc::ProgressSlot slot(static_cast<size_t>(events) + 1);
  FrameWriter writer(static_cast<int>(state.range(1)));
  NeverDone ctx;
  std::thread call([&] { slot.Serve(ctx, writer); });
  while (!slot.HasSubscriber()) std::this_thread::yield();

  double sender_ms = 0;
  for (auto _ : state) {
    writer.Expect(events);
    sender_ms += Burst(threads, [&](uint64_t id) {
      slot.Publish(rpc::StartEvent(id));
      slot.Publish(rpc::SuccessEvent(id, 1000));
    });
    writer.WaitAll();
  }
  ctx.End();
  slot.Publish(rpc::StartEvent(0));  // wakes the call to see its end
  call.join();
  state.counters["events/s"] =
      benchmark::Counter(static_cast<double>(events * state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["sender_ms"] =
      sender_ms / static_cast<double>(state.iterations());
}

void BM_DirectSend(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const int64_t events = int64_t{2} * threads * kTasksPerThread;
  FrameWriter writer(static_cast<int>(state.range(1)));
  std::mutex slot_lock;
  double sender_ms = 0;
  for (auto _ : state) {
    writer.Expect(events);
    sender_ms += Burst(threads, [&](uint64_t id) {
      {
        const CompressProgressResponse event = rpc::StartEvent(id);
        std::lock_guard<std::mutex> lock(slot_lock);
        writer.Send(event);
      }
      const CompressProgressResponse event = rpc::SuccessEvent(id, 1000);
      std::lock_guard<std::mutex> lock(slot_lock);
      writer.Send(event);
    });
    writer.WaitAll();
  }
  state.counters["events/s"] =
      benchmark::Counter(static_cast<double>(events * state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["sender_ms"] =
      sender_ms / static_cast<double>(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // {sender threads, microseconds per frame written}, both forms in turn.
  for (int threads : {1, 3, 7}) {
    for (int write_us : {0, 20}) {
      for (auto [name, fn] : {std::pair{"BM_Outbox", &BM_Outbox},
                              std::pair{"BM_DirectSend", &BM_DirectSend}}) {
        benchmark::RegisterBenchmark(name, fn)
            ->Args({threads, write_us})
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
