#include "rpc/include_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "rpc/rpc.pb.h"
#include "rpc/rpc_test_fakes.h"
#include "task/task_image.h"
#include "task/task_image_testing.h"

namespace rpc {
namespace {

using namespace std::chrono_literals;
using Writer = testing::RecordingWriter<IncludeProgressResponse>;

// A scan that hands over `names` with a pause between them and returns one
// new task per entry of `new_paths`.
IncludeFunc FakeScan(std::vector<std::string> names,
                     std::vector<std::string> new_paths,
                     std::chrono::microseconds pause,
                     std::vector<std::string>* seen_paths = nullptr) {
  return
      [=](const task::NameSink& chName, const std::vector<std::string>& paths) {
        if (seen_paths != nullptr) *seen_paths = paths;
        for (const std::string& name : names) {
          chName(name);
          std::this_thread::sleep_for(pause);
        }
        std::vector<task::TaskImagePtr> tasks;
        int64_t size = 100;
        for (const std::string& p : new_paths) {
          tasks.push_back(task::TaskImage::NewTaskImage(p, size++));
        }
        return tasks;
      };
}

TEST(IncludeStreamConcurrentTest, ProgressWhileScanningThenFinalMessageLast) {
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i)
    names.push_back("img" + std::to_string(i) + ".jpg");
  const std::vector<std::string> new_paths = {"/d/a.jpg", "/d/b.png",
                                              "/d/c.gif"};
  std::vector<std::string> seen_paths;
  IncludeRequest request;
  request.add_paths("/d");
  request.add_paths("/e.jpg");
  Writer writer;
  constexpr auto kPeriod = 20ms;
  const auto status = ServeInclude(
      request, writer, FakeScan(names, new_paths, 1ms, &seen_paths), kPeriod);
  EXPECT_EQ(status.code, web::GrpcCode::kOk);
  EXPECT_EQ(seen_paths, (std::vector<std::string>{"/d", "/e.jpg"}));

  const auto sent = writer.sent();
  ASSERT_GE(sent.size(), 3u) << "a scan of 300 ms reports progress";
  uint64_t last_count = 0;
  for (size_t i = 0; i + 1 < sent.size(); ++i) {
    const IncludeProgressResponse& m = sent[i].message;
    SCOPED_TRACE(i);
    EXPECT_FALSE(m.done());
    EXPECT_EQ(m.images_size(), 0);
    EXPECT_GE(m.included(), last_count);
    EXPECT_LE(m.included(), names.size());
    if (m.included() > 0) {
      EXPECT_EQ(m.sample_name(), names[m.included() - 1]);
    }
    last_count = m.included();
  }
  // Never faster than one message a period. Judged over all the progress
  // messages, with one period of slack: a single write that the scheduler
  // delayed may sit close to the next one.
  if (sent.size() > 2) {
    const auto span = sent[sent.size() - 2].at - sent[0].at;
    EXPECT_LE(static_cast<int64_t>(sent.size() - 2) * kPeriod, span + kPeriod);
  }

  const IncludeProgressResponse& last = sent.back().message;
  EXPECT_TRUE(last.done());
  EXPECT_EQ(last.included(), new_paths.size());  // new tasks, not names
  EXPECT_EQ(last.sample_name(), names.back());
  ASSERT_EQ(last.images_size(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(last.images(i).path(), new_paths[i]);
    EXPECT_GT(last.images(i).id(), 0u);
    EXPECT_EQ(last.images(i).original_size(), 100 + i);
    EXPECT_EQ(last.images(i).compressed_size(), 0);
  }
}

TEST(IncludeStreamConcurrentTest, QuickScansSendExactlyOneMessage) {
  const struct {
    const char* name;
    std::vector<std::string> names;
    std::vector<std::string> new_paths;
    std::string sample;
    std::vector<std::string> wire_paths;
  } cases[] = {
      {"empty path list", {}, {}, "", {}},
      {"everything registered already", {"a.jpg", "b.jpg"}, {}, "b.jpg", {}},
      {"one new image", {"a.jpg"}, {"/x/a.jpg"}, "a.jpg", {"/x/a.jpg"}},
      // Names in another encoding reach the client as valid UTF-8.
      {"latin-1 name",
       {"caf\xE9.jpg"},
       {"/x\xFF/caf\xE9.jpg"},
       "caf?.jpg",
       {"/x?/caf?.jpg"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Writer writer;
    ServeInclude(IncludeRequest(), writer, FakeScan(c.names, c.new_paths, 0us),
                 1s);
    const auto sent = writer.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].message.done());
    EXPECT_EQ(sent[0].message.included(), c.new_paths.size());
    EXPECT_EQ(sent[0].message.sample_name(), c.sample);
    std::vector<std::string> wire_paths;
    for (const auto& info : sent[0].message.images()) {
      wire_paths.push_back(info.path());
    }
    EXPECT_EQ(wire_paths, c.wire_paths);
  }
}

TEST(IncludeStreamConcurrentTest, ClientGoneMidScanTheScanRunsOn) {
  Writer writer;
  writer.FailFromNowOn();
  std::atomic<int> handed{0};
  const IncludeFunc scan = [&](const task::NameSink& chName,
                               const std::vector<std::string>&) {
    for (int i = 0; i < 100; ++i) {
      chName("n.jpg");
      ++handed;
      std::this_thread::sleep_for(1ms);
    }
    return std::vector<task::TaskImagePtr>{};
  };
  EXPECT_EQ(ServeInclude(IncludeRequest(), writer, scan, 10ms).code,
            web::GrpcCode::kOk);
  EXPECT_EQ(handed.load(), 100);
  EXPECT_TRUE(writer.sent().empty());
}

TEST(IncludeStreamConcurrentTest, StuckProgressSendIsFinishedBeforeTheFinal) {
  // The client stops reading while a progress message is being written: the
  // scan still completes, and the final message follows that write.
  Writer writer;
  writer.Hold();
  std::thread release;
  const IncludeFunc scan = [&](const task::NameSink& chName,
                               const std::vector<std::string>&) {
    chName("a.jpg");
    writer.WaitInSend();  // the reporter is stuck in its first send
    chName("b.jpg");
    release = std::thread([&] {
      std::this_thread::sleep_for(50ms);
      writer.Release();
    });
    return std::vector<task::TaskImagePtr>{};
  };
  ServeInclude(IncludeRequest(), writer, scan, 10ms);
  release.join();
  const auto sent = writer.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(sent[0].message.done());
  EXPECT_EQ(sent[0].message.sample_name(), "a.jpg");
  EXPECT_TRUE(sent[1].message.done());
  EXPECT_EQ(sent[1].message.sample_name(), "b.jpg");
}

// The final message is serialised straight from the tasks; its bytes are
// those protobuf makes of the same message built field by field.
TEST(IncludeStreamTest, FinalMessageBytesAreThoseOfTheMessage) {
  const std::vector<std::string> paths = {
      "/d/a.jpg", "/d/caf\xE9.jpg", "/d/\xEF\xBF\xBD.png",
      "/d/" + std::string(300, 'n') + ".gif", "/d/\xE6\x97\xA5.jpg"};
  const std::vector<int64_t> sizes = {0, 1, 127, 128, int64_t{1} << 40};
  std::vector<task::TaskImagePtr> tasks;
  for (size_t i = 0; i < paths.size(); ++i) {
    tasks.push_back(task::TaskImage::NewTaskImage(paths[i], sizes[i]));
  }
  // One is compressed already (a Compress of everything may come first).
  tasks.push_back(task::TaskImage::NewTaskImage("/c.jpg", 5000));
  task::TaskImageTestPeer::SetCompressed(*tasks.back(), 3000, true, "/c.jpg");
  const IncludeFunc scan = [&](const task::NameSink& chName,
                               const std::vector<std::string>&) {
    chName("caf\xE9.jpg");
    return tasks;
  };
  Writer writer;
  ASSERT_EQ(ServeInclude(IncludeRequest(), writer, scan, 1s).code,
            web::GrpcCode::kOk);
  IncludeProgressResponse want;
  want.set_included(tasks.size());
  want.set_sample_name("caf?.jpg");
  want.set_done(true);
  for (const auto& t : tasks) *want.add_images() = InfoOf(*t);
  const auto bytes = writer.serialized();
  ASSERT_EQ(bytes.size(), 1u);
  EXPECT_TRUE(bytes[0] == want.SerializeAsString());
  EXPECT_EQ(writer.sent().back().message.images(1).path(), "/d/caf?.jpg");
  EXPECT_EQ(writer.sent().back().message.images(5).compressed_size(), 3000);
}

// A final message over the limit is refused with a status that says why;
// the tasks it would have listed stay registered (the scan has registered
// them; nothing takes them back). Exactly at the limit it is sent.
TEST(IncludeStreamTest, FinalMessageOverTheLimitIsRefusedWithAStatus) {
  std::vector<task::TaskImagePtr> tasks;
  for (int i = 0; i < 3; ++i) {
    tasks.push_back(
        task::TaskImage::NewTaskImage("/d/" + std::to_string(i) + ".jpg", 10));
  }
  const IncludeFunc scan = [&](const task::NameSink& chName,
                               const std::vector<std::string>&) {
    for (int i = 0; i < 4; ++i) chName("n.jpg");
    return tasks;
  };
  IncludeProgressResponse full;
  full.set_included(3);
  full.set_sample_name("n.jpg");
  full.set_done(true);
  for (const auto& t : tasks) *full.add_images() = InfoOf(*t);
  const size_t size = full.ByteSizeLong();

  {
    Writer writer;
    const web::GrpcStatus status =
        ServeInclude(IncludeRequest(), writer, scan, 1s, size - 1);
    EXPECT_EQ(status.code, web::GrpcCode::kResourceExhausted);
    EXPECT_EQ(status.message,
              "Include found 4 image files and registered 3 new tasks; the "
              "final message listing them would be " +
                  std::to_string(size) + " bytes, over the limit of " +
                  std::to_string(size - 1) +
                  " bytes for one message. The 3 tasks stay registered; "
                  "include fewer folders at a time to have them listed.");
    for (const auto& sent : writer.sent()) EXPECT_FALSE(sent.message.done());
  }
  {
    Writer writer;
    EXPECT_EQ(ServeInclude(IncludeRequest(), writer, scan, 1s, size).code,
              web::GrpcCode::kOk);
    ASSERT_FALSE(writer.sent().empty());
    EXPECT_TRUE(writer.sent().back().message.done());
    EXPECT_EQ(writer.sent().back().message.images_size(), 3);
  }
}

}  // namespace
}  // namespace rpc
