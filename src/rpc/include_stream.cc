#include "rpc/include_stream.h"

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "platform/pages.h"
#include "platform/memory.h"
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
  TaskImageInfo info;
  info.set_id(task.ID);
  info.set_path(util::MakeUtf8Valid(task.Path));
  info.set_original_size(task.OriginalSize);
  info.set_compressed_size(task.CompressedSizeIfCompressed());
  return info;
}

namespace {

// Protocol buffer wire format, as much of it as the final message needs.
constexpr uint8_t kVarint = 0, kBytes = 2;
constexpr uint8_t Tag(int field, uint8_t wire) {
  return static_cast<uint8_t>(field << 3 | wire);
}

size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) v >>= 7, ++n;
  return n;
}

char* PutVarint(uint64_t v, char* p) {
  while (v >= 0x80) {
    *p++ = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
  return p;
}

// A varint field of proto3: absent when zero.
size_t VarintFieldSize(uint64_t v) { return v == 0 ? 0 : 1 + VarintSize(v); }
char* PutVarintField(int field, uint64_t v, char* p) {
  if (v == 0) return p;
  *p++ = static_cast<char>(Tag(field, kVarint));
  return PutVarint(v, p);
}

// A length-delimited field: absent when empty, unless `always`.
size_t BytesFieldSize(size_t n, bool always = false) {
  return n == 0 && !always ? 0 : 1 + VarintSize(n) + n;
}
char* PutBytesField(int field, std::string_view b, char* p,
                    bool always = false) {
  if (b.empty() && !always) return p;
  *p++ = static_cast<char>(Tag(field, kBytes));
  p = PutVarint(b.size(), p);
  std::memcpy(p, b.data(), b.size());
  return p + b.size();
}

bool IsAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

using Payload = std::vector<char, platform::PageAllocator<char>>;

// The final message, serialised straight from the tasks: the bytes that
// IncludeProgressResponse{included, sample_name, done: true, images} would
// serialise to, with each entry as InfoOf makes it, without building the
// message objects (one allocation for the whole answer, not several per
// task, in pages given back as soon as the call is done). Each task's state
// is read once. Returns the size it needs and leaves *out empty when that is
// over maxBytes.
size_t SerializeFinal(const std::vector<task::TaskImagePtr>& tasks,
                      std::string_view sampleName, size_t maxBytes,
                      Payload* out) {
  // Paths that are not ASCII go through MakeUtf8Valid; the rest are valid
  // as they are.
  std::vector<std::string> converted;
  // The sizes of the tasks that are compressed (few, if any), by index.
  std::vector<std::pair<size_t, int64_t>> compressed;
  auto entrySize = [](const task::TaskImage& t, std::string_view path,
                      int64_t compressedSize) {
    return VarintFieldSize(t.ID) + BytesFieldSize(path.size()) +
           VarintFieldSize(static_cast<uint64_t>(t.OriginalSize)) +
           VarintFieldSize(static_cast<uint64_t>(compressedSize));
  };
  size_t total = VarintFieldSize(tasks.size()) +
                 BytesFieldSize(sampleName.size()) + 2 /* done */;
  for (size_t i = 0; i < tasks.size(); ++i) {
    const task::TaskImage& t = *tasks[i];
    std::string_view path = t.Path;
    if (!IsAscii(path)) {
      converted.push_back(util::MakeUtf8Valid(path));
      path = converted.back();
    }
    const int64_t compressedSize = t.CompressedSizeIfCompressed();
    if (compressedSize != 0) compressed.emplace_back(i, compressedSize);
    total += BytesFieldSize(entrySize(t, path, compressedSize),
                            /*always=*/true);
  }
  out->clear();
  if (total > maxBytes) return total;
  out->resize(total);
  char* p = out->data();
  p = PutVarintField(1, tasks.size(), p);
  p = PutBytesField(2, sampleName, p);
  *p++ = static_cast<char>(Tag(3, kVarint));
  *p++ = 1;
  size_t nextConverted = 0, nextCompressed = 0;
  for (size_t i = 0; i < tasks.size(); ++i) {
    const task::TaskImage& t = *tasks[i];
    std::string_view path = t.Path;
    if (!IsAscii(path)) path = converted[nextConverted++];
    int64_t compressedSize = 0;
    if (nextCompressed < compressed.size() &&
        compressed[nextCompressed].first == i) {
      compressedSize = compressed[nextCompressed++].second;
    }
    *p++ = static_cast<char>(Tag(4, kBytes));
    p = PutVarint(entrySize(t, path, compressedSize), p);
    p = PutVarintField(1, t.ID, p);
    p = PutBytesField(2, path, p);
    p = PutVarintField(3, static_cast<uint64_t>(t.OriginalSize), p);
    p = PutVarintField(4, static_cast<uint64_t>(compressedSize), p);
  }
  return total;
}

// A final message this large (some 15,000 images) follows a scan whose
// working lists were worth handing back.
constexpr size_t kReleaseAfterBytes = size_t{1} << 20;

std::string Millis(std::chrono::steady_clock::duration d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f",
                std::chrono::duration<double, std::milli>(d).count());
  return text;
}

}  // namespace

web::GrpcStatus ServeInclude(const IncludeRequest& request,
                             web::ServerWriter& writer,
                             const IncludeFunc& include,
                             std::chrono::milliseconds period,
                             size_t maxMessageBytes) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point called = Clock::now();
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
    // The collector: runs on the scanning thread while it walks, so it
    // touches nothing but the call's own state.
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
  const Clock::time_point start = Clock::now();
  std::string sampleName;
  uint64_t found;
  {
    std::lock_guard<std::mutex> lock(call.mu);
    sampleName = util::MakeUtf8Valid(call.sampleName);
    found = call.included;
  }
  Payload payload;
  const size_t size =
      SerializeFinal(newTaskImages, sampleName, maxMessageBytes, &payload);
  if (size > maxMessageBytes) {
    const std::string n = std::to_string(newTaskImages.size());
    std::string text = "Include found " + std::to_string(found) +
                       " image files and registered " + n +
                       " new tasks; the final message listing them would be " +
                       std::to_string(size) + " bytes, over the limit of " +
                       std::to_string(maxMessageBytes) +
                       " bytes for one message. The " + n +
                       " tasks stay registered; include fewer folders at a "
                       "time to have them listed.";
    base::log::Warn("[include] " + text);
    return {web::GrpcCode::kResourceExhausted, std::move(text)};
  }
  const Clock::time_point serialised = Clock::now();
  (void)writer.SendSerialized(std::string_view(payload.data(), size));
  const Clock::time_point sent = Clock::now();
  // After a large Include the scan's working lists leave the heap full of
  // free space; it is handed back rather than kept resident.
  Payload().swap(payload);
  std::vector<task::TaskImagePtr>().swap(newTaskImages);
  if (size >= kReleaseAfterBytes) platform::ReleaseFreedMemory();
  if (base::log::Enabled(base::log::Level::kDebug)) {
    base::log::Debug("[include] answer",
                     {{"bytes", std::to_string(size)},
                      {"serialise_ms", Millis(serialised - start)},
                      {"send_ms", Millis(sent - serialised)},
                      {"call_ms", Millis(sent - called)},
                      {"release_ms", Millis(Clock::now() - sent)}});
  }
  return {};
}

}  // namespace rpc
