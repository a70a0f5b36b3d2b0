#include "rpc/include_stream.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "util/utf8.h"

namespace rpc {
namespace {

// The state the collector, the reporter and the handler share.
struct IncludeCall {
  std::mutex mu;  // the call's lock
  std::condition_variable stop_cv;
  // Guarded by mu.
  uint64_t included = 0;
  std::string sampleName;
  bool chClosed = false;  // the scan has ended: the reporter stops
};

// Sends progress every `period` until the scan ends. A send under way when
// the scan ends is finished before the handler goes on.
void Report(IncludeCall& call, web::ServerWriter& writer,
            std::chrono::milliseconds period) {
  using Clock = std::chrono::steady_clock;
  IncludeProgressResponse progress;
  Clock::time_point next = Clock::now() + period;
  std::unique_lock<std::mutex> lock(call.mu);
  for (;;) {
    if (call.stop_cv.wait_until(lock, next, [&] { return call.chClosed; })) {
      return;
    }
    progress.set_included(call.included);
    const std::string name = call.sampleName;
    lock.unlock();
    progress.set_sample_name(util::MakeUtf8Valid(name));
    (void)writer.Send(progress);  // a client gone does not stop the scan
    // At most one message per period, without catching up after a slow send.
    const Clock::time_point now = Clock::now();
    next += period;
    if (next <= now) next = now + period;
    lock.lock();
  }
}

}  // namespace

TaskImageInfo InfoOf(const task::TaskImage& task) {
  const task::TaskImage::State state = task.Snapshot();
  TaskImageInfo info;
  info.set_id(task.ID);
  info.set_path(util::MakeUtf8Valid(task.Path));
  info.set_original_size(task.OriginalSize);
  info.set_compressed_size(state.IsCompressed ? state.CompressedSize : 0);
  return info;
}

web::GrpcStatus ServeInclude(const IncludeRequest& request,
                             web::ServerWriter& writer,
                             const IncludeFunc& include,
                             std::chrono::milliseconds period) {
  if (period <= std::chrono::milliseconds::zero()) {
    period = kIncludeReportPeriod;
  }
  IncludeCall call;
  std::thread reporter(Report, std::ref(call), std::ref(writer), period);
  // Stops and joins the reporter on every way out of the scan.
  struct StopReporter {
    IncludeCall& call;
    std::thread& reporter;
    ~StopReporter() {
      {
        std::lock_guard<std::mutex> lock(call.mu);
        call.chClosed = true;
      }
      call.stop_cv.notify_all();
      if (reporter.joinable()) reporter.join();
    }
  };

  std::vector<task::TaskImagePtr> newTaskImages;
  {
    StopReporter stop{call, reporter};
    // The collector: runs on the scanning thread, under the registry lock,
    // so it touches nothing but the call's own state.
    const task::NameSink collector = [&call](const std::string& name) {
      std::lock_guard<std::mutex> lock(call.mu);
      call.sampleName = name;
      ++call.included;
    };
    const std::vector<std::string> paths(request.paths().begin(),
                                         request.paths().end());
    newTaskImages = include(collector, paths);
  }

  // From here on this thread is the only sender on the stream.
  IncludeProgressResponse final_message;
  final_message.set_included(newTaskImages.size());
  {
    std::lock_guard<std::mutex> lock(call.mu);
    final_message.set_sample_name(util::MakeUtf8Valid(call.sampleName));
  }
  final_message.set_done(true);
  final_message.mutable_images()->Reserve(
      static_cast<int>(newTaskImages.size()));
  for (const task::TaskImagePtr& image : newTaskImages) {
    *final_message.add_images() = InfoOf(*image);
  }
  (void)writer.Send(final_message);
  return {};
}

}  // namespace rpc
