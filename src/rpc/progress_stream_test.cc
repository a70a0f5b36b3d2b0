#include "rpc/progress_stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "rpc/rpc.pb.h"
#include "rpc/rpc_test_fakes.h"
#include "testing/log_capture.h"
#include "util/utf8.h"

namespace rpc {
namespace {

using namespace std::chrono_literals;
using testing::FakeCallContext;
using Writer = testing::RecordingWriter<CompressProgressResponse>;

// One CompressProgress call on its own thread.
class Call {
 public:
  Call(ProgressSlot& slot, Writer& writer) {
    thread_ = std::thread([&] { status_ = slot.Serve(ctx_, writer); });
  }
  ~Call() {
    if (thread_.joinable()) End();
  }
  // The client goes away; returns the call's status.
  web::GrpcStatus End() {
    ctx_.Cancel();
    return Join();
  }
  web::GrpcStatus Join() {
    thread_.join();
    return status_;
  }
  FakeCallContext& ctx() { return ctx_; }

 private:
  FakeCallContext ctx_;
  web::GrpcStatus status_{web::GrpcCode::kUnknown, "unset"};
  std::thread thread_;
};

void WaitForSubscriber(ProgressSlot& slot) {
  while (!slot.HasSubscriber()) std::this_thread::sleep_for(1ms);
}

std::vector<uint64_t> Ids(Writer& writer) {
  std::vector<uint64_t> ids;
  for (const auto& s : writer.sent()) ids.push_back(s.message.id());
  return ids;
}

TEST(ProgressSlotConcurrentTest, EventsArriveInOrderPerSender) {
  ProgressSlot slot;
  Writer writer;
  Call call(slot, writer);
  WaitForSubscriber(slot);

  // Each sender thread sends START then SUCCESS for its own ids, as a
  // compression thread does; the subscriber must see each pair in order.
  constexpr int kThreads = 4, kPerThread = 500;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&slot, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const uint64_t id = static_cast<uint64_t>(t * kPerThread + i + 1);
        slot.Publish(StartEvent(id));
        slot.Publish(SuccessEvent(id, static_cast<int64_t>(id) * 10));
      }
    });
  }
  for (auto& s : senders) s.join();
  ASSERT_TRUE(writer.WaitForCount(2 * kThreads * kPerThread));
  EXPECT_EQ(call.End().code, web::GrpcCode::kOk);
  EXPECT_FALSE(slot.HasSubscriber());

  std::vector<int> last_of_thread(kThreads, 0);  // 1-based index within t
  std::vector<bool> started(kThreads * kPerThread + 1, false);
  for (const auto& s : writer.sent()) {
    const CompressProgressResponse& e = s.message;
    const int t = static_cast<int>((e.id() - 1) / kPerThread);
    const int i = static_cast<int>((e.id() - 1) % kPerThread) + 1;
    if (e.status() == CompressProgressResponse::START) {
      EXPECT_EQ(i, last_of_thread[t] + 1) << "id " << e.id();
      started[e.id()] = true;
    } else {
      EXPECT_TRUE(started[e.id()]) << "success before start, id " << e.id();
      EXPECT_EQ(i, last_of_thread[t] + 1) << "id " << e.id();
      EXPECT_EQ(e.compressed_size(), static_cast<int64_t>(e.id()) * 10);
      last_of_thread[t] = i;
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(last_of_thread[t], kPerThread);
}

TEST(ProgressSlotConcurrentTest, StuckClientDoesNotBlockSenders) {
  ProgressSlot slot(/*outbox_capacity=*/100);
  Writer writer;
  writer.Hold();  // the client stops reading
  Call call(slot, writer);
  WaitForSubscriber(slot);

  slot.Publish(StartEvent(1));
  writer.WaitInSend();  // the call's thread is stuck writing event 1
  // Senders on other threads go on at once while the write hangs.
  auto sender = std::async(std::launch::async, [&] {
    for (uint64_t id = 2; id <= 100; ++id) slot.Publish(StartEvent(id));
  });
  // Generous: the sends take microseconds unless they wait for the client.
  if (sender.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "an event sender waited for a stuck client";
  }
  EXPECT_TRUE(slot.HasSubscriber());

  // Once the client reads again it gets everything, in order.
  writer.Release();
  ASSERT_TRUE(writer.WaitForCount(100));
  EXPECT_EQ(call.End().code, web::GrpcCode::kOk);
  std::vector<uint64_t> want;
  for (uint64_t id = 1; id <= 100; ++id) want.push_back(id);
  EXPECT_EQ(Ids(writer), want);
}

TEST(ProgressSlotConcurrentTest, OverflowDropsTheSubscriberWithALogLine) {
  testing_util::ScopedLogCapture log;
  ProgressSlot slot(/*outbox_capacity=*/8);
  Writer writer;
  writer.Hold();
  Call call(slot, writer);
  WaitForSubscriber(slot);

  slot.Publish(StartEvent(1));
  writer.WaitInSend();
  for (uint64_t id = 2; id <= 9; ++id) slot.Publish(StartEvent(id));  // full
  EXPECT_TRUE(slot.HasSubscriber());
  EXPECT_EQ(log.Text(), "");
  slot.Publish(StartEvent(10));  // one too many
  EXPECT_FALSE(slot.HasSubscriber());
  EXPECT_NE(log.Text().find("progress subscriber dropped"), std::string::npos)
      << log.Text();
  EXPECT_NE(log.Text().find("undelivered\x1b[0m=9"), std::string::npos)
      << log.Text();
  slot.Publish(StartEvent(11));  // the slot is empty: lost

  // The write under way completes; then the call ends with status 8 without
  // waiting for its client and without the discarded events.
  writer.Release();
  const web::GrpcStatus status = call.Join();
  EXPECT_EQ(status.code, web::GrpcCode::kResourceExhausted);
  EXPECT_EQ(status.message, kOutboxOverflowMessage);
  EXPECT_EQ(Ids(writer), std::vector<uint64_t>{1});

  // A new subscriber starts afresh.
  Writer next;
  Call again(slot, next);
  WaitForSubscriber(slot);
  slot.Publish(StartEvent(12));
  ASSERT_TRUE(next.WaitForCount(1));
  EXPECT_EQ(Ids(next), std::vector<uint64_t>{12});
}

// Few events, each carrying a long error text: the byte bound drops the
// subscriber long before the count bound would. An event larger than the
// whole byte bound still reaches a subscriber whose outbox is empty.
TEST(ProgressSlotConcurrentTest, ByteBoundDropsASubscriberFullOfLargeEvents) {
  testing_util::ScopedLogCapture log;
  const std::string error(1000, 'e');
  const size_t event_bytes = FailedEvent(2, error).ByteSizeLong();
  ProgressSlot slot(kOutboxCapacity, kIdleCheckPeriod,
                    /*outbox_byte_capacity=*/3 * event_bytes);
  Writer writer;
  writer.Hold();
  Call call(slot, writer);
  WaitForSubscriber(slot);

  slot.Publish(StartEvent(1));
  writer.WaitInSend();
  for (uint64_t id = 2; id <= 4; ++id) slot.Publish(FailedEvent(id, error));
  EXPECT_TRUE(slot.HasSubscriber());  // exactly full
  EXPECT_EQ(log.Text(), "");
  slot.Publish(StartEvent(5));  // a few bytes too many
  EXPECT_FALSE(slot.HasSubscriber());
  EXPECT_NE(log.Text().find("undelivered\x1b[0m=4"), std::string::npos)
      << log.Text();
  EXPECT_NE(log.Text().find(
                "undelivered_bytes\x1b[0m=" +
                std::to_string(3 * event_bytes + StartEvent(5).ByteSizeLong())),
            std::string::npos)
      << log.Text();
  writer.Release();
  const web::GrpcStatus status = call.Join();
  EXPECT_EQ(status.code, web::GrpcCode::kResourceExhausted);
  EXPECT_EQ(Ids(writer), std::vector<uint64_t>{1});

  Writer next;
  Call again(slot, next);
  WaitForSubscriber(slot);
  const CompressProgressResponse large =
      FailedEvent(6, std::string(4 * event_bytes, 'x'));
  ASSERT_GT(large.ByteSizeLong(), 3 * event_bytes);
  slot.Publish(large);
  ASSERT_TRUE(next.WaitForCount(1));
  EXPECT_TRUE(slot.HasSubscriber());
  EXPECT_EQ(next.sent()[0].message.SerializeAsString(),
            large.SerializeAsString());
}

TEST(ProgressSlotConcurrentTest,
     NewerSubscriberTakesOverAndStaysWhenOlderEnds) {
  ProgressSlot slot;
  Writer older_writer, newer_writer;
  Call older(slot, older_writer);
  WaitForSubscriber(slot);
  slot.Publish(StartEvent(1));
  ASSERT_TRUE(older_writer.WaitForCount(1));

  Call newer(slot, newer_writer);
  // The newer call has taken the slot once an event 2 reaches it; until then
  // the older one may get some.
  do {
    slot.Publish(StartEvent(2));
  } while (!newer_writer.WaitForCount(1, 50ms));
  slot.Publish(StartEvent(3));
  while (Ids(newer_writer).back() != 3) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(older.End().code, web::GrpcCode::kOk);

  // The older call's end leaves the newer subscriber in place.
  EXPECT_TRUE(slot.HasSubscriber());
  slot.Publish(StartEvent(4));
  while (Ids(newer_writer).back() != 4) std::this_thread::sleep_for(1ms);
  std::vector<uint64_t> others;
  for (uint64_t id : Ids(newer_writer)) {
    if (id != 2) others.push_back(id);
  }
  EXPECT_EQ(others, (std::vector<uint64_t>{3, 4}));
  for (uint64_t id : Ids(older_writer)) EXPECT_LE(id, 2u);

  EXPECT_EQ(newer.End().code, web::GrpcCode::kOk);
  EXPECT_FALSE(slot.HasSubscriber());
}

TEST(ProgressSlotConcurrentTest, EventsWithoutSubscriberAreLost) {
  ProgressSlot slot;
  slot.Publish(StartEvent(1));  // nobody listens
  Writer writer;
  Call call(slot, writer);
  WaitForSubscriber(slot);
  slot.Publish(StartEvent(2));
  ASSERT_TRUE(writer.WaitForCount(1));
  call.End();
  EXPECT_EQ(Ids(writer), std::vector<uint64_t>{2});
}

TEST(ProgressSlotConcurrentTest, CallEndsWhenTheClientGoes) {
  const struct {
    const char* name;
    bool fail_send;  // gone as seen by a write, else by the context
  } cases[] = {{"idle, client cancels", false}, {"send fails", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgressSlot slot(kOutboxCapacity, /*idle_check=*/20ms);
    Writer writer;
    Call call(slot, writer);
    WaitForSubscriber(slot);
    if (c.fail_send) {
      writer.FailFromNowOn();
      slot.Publish(StartEvent(1));
    } else {
      call.ctx().Cancel();
    }
    // Returns on its own; no event needed to wake it.
    EXPECT_EQ(call.Join().code, web::GrpcCode::kOk);
    EXPECT_FALSE(slot.HasSubscriber());
  }
}

TEST(ProgressEventTest, WireForm) {
  const struct {
    const char* name;
    CompressProgressResponse event;
    uint64_t id;
    CompressProgressResponse::Status status;
    int64_t size;
    std::string error;
  } cases[] = {
      {"start", StartEvent(7), 7, CompressProgressResponse::START, 0, ""},
      {"success", SuccessEvent(8, 1234), 8, CompressProgressResponse::SUCCESS,
       1234, ""},
      {"failed", FailedEvent(9, "COMPRESS_LARGER"), 9,
       CompressProgressResponse::FAILED, 0, "COMPRESS_LARGER"},
      {"failed, undecodable bytes",
       FailedEvent(10, "exit status 1|Fehler \xE4 \xFF\xFE ok \xC3\xA4"), 10,
       CompressProgressResponse::FAILED, 0,
       "exit status 1|Fehler ? ?? ok \xC3\xA4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CompressProgressResponse want;
    want.set_id(c.id);
    want.set_status(c.status);
    want.set_compressed_size(c.size);
    want.set_error(c.error);
    EXPECT_EQ(c.event.SerializeAsString(), want.SerializeAsString());
  }
  // A start event carries the id alone on the wire.
  CompressProgressResponse id_only;
  id_only.set_id(7);
  EXPECT_EQ(StartEvent(7).SerializeAsString(), id_only.SerializeAsString());
}

// A long error text is cut on the wire: at a character boundary, with the
// marker naming how many bytes were cut, kMaxErrorTextBytes in all.
TEST(ProgressEventTest, LongErrorTextIsCutAtACharacterBoundary) {
  auto times = [](const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  const struct {
    const char* name;
    std::string error;
    bool cut;
  } cases[] = {
      {"exactly the limit", std::string(kMaxErrorTextBytes, 'a'), false},
      {"one byte over", std::string(kMaxErrorTextBytes + 1, 'a'), true},
      {"a codec's long standard error",
       "exit status 1|" + std::string(200000, 'w'), true},
      {"two-byte characters", times("\xC3\xA4", 3000), true},
      {"three-byte characters", "x" + times("\xE2\x82\xAC", 2000), true},
      {"four-byte characters", "xy" + times("\xF0\x9F\x98\x80", 1500), true},
      {"undecodable bytes, made valid first", times("\xFF\xC3\xA4", 3000),
       true},
  };
  const std::string marker = kErrorTextCutMarker;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string valid = util::MakeUtf8Valid(c.error);
    const std::string got = FailedEvent(1, c.error).error();
    if (!c.cut) {
      EXPECT_EQ(got, valid);
      continue;
    }
    EXPECT_LE(got.size(), kMaxErrorTextBytes);
    EXPECT_EQ(util::MakeUtf8Valid(got), got);
    const size_t at = got.rfind(marker);
    ASSERT_NE(at, std::string::npos) << got.substr(got.size() - 64);
    ASSERT_EQ(got.back(), ']');
    const std::string kept = got.substr(0, at);
    const size_t cut = std::stoul(
        got.substr(at + marker.size(), got.size() - 1 - at - marker.size()));
    EXPECT_EQ(kept.size() + cut, valid.size());
    EXPECT_EQ(valid.compare(0, kept.size(), kept), 0);
    // Cut no earlier than the marker and one character make necessary.
    EXPECT_GE(kept.size(), kMaxErrorTextBytes - marker.size() - 8 - 3);
  }
}

}  // namespace
}  // namespace rpc
