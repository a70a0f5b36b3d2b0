// The worker with the real pipeline and the stand-in codec programs of
// testdata/codecs/fake_bin.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "img/codec_runner.h"
#include "img/codec_runner_testing.h"
#include "platform/test_support.h"
#include "task/errors.h"
#include "task/manager.h"
#include "task/manager_testing.h"
#include "testing/test_gif.h"
#include "testing/test_util.h"

namespace task {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing_util::ReadFileOrDie;
using testing_util::ScopedTempDir;
using testing_util::TestDataPath;
using testing_util::WriteFileOrDie;

std::string Gif(size_t n) { return testing_util::WholeGifOfSize(n); }

OptionPtr Options(std::string outputDir = "") {
  auto o = std::make_shared<CompressOptions>();
  o->output_dir = std::move(outputDir);
  return o;
}

class WorkerPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(TestDataPath("codecs/fake_bin/fake_codec"),
                  bin_.path() / "gifsicle");
    pics_ = tmp_.Join("pics");
    fs::create_directories(pics_);
  }
  void TearDown() override {
    base::log::SetSinkForTesting(nullptr);
    platform::test_support::SetEnvironmentVariable("FAKE_GIFSICLE_COPY",
                                                   std::nullopt);
  }
  // Makes the stand-in gifsicle write bytes as its result.
  void SetResult(const std::string& bytes) {
    WriteFileOrDie(tmp_.Join("result.gif"), bytes);
    platform::test_support::SetEnvironmentVariable("FAKE_GIFSICLE_COPY",
                                                   tmp_.Join("result.gif"));
  }

  ScopedTempDir tmp_, bin_;
  CacheStore cache_{tmp_.Join("cache")};
  img::ScopedToolFolder tools_{bin_.path().string()};
  std::string pics_;
  EventRecorder events_;
};

TEST_F(WorkerPipelineTest, ConcurrentOutcomesOfRuns) {
  if (!platform::test_support::RunsShellScripts()) {
    GTEST_SKIP() << "the stand-in codec programs are shell scripts";
  }
  WriteFileOrDie(pics_ + "/a.gif", Gif(100));
  WriteFileOrDie(pics_ + "/b.gif", Gif(100));
  taskManager m(1, cache_);
  events_.Install(m);
  std::vector<TaskImagePtr> t = m.Include(nullptr, {pics_});
  ASSERT_EQ(t.size(), 2u);
  const std::string a = t[0]->Path, b = t[1]->Path;

  // A smaller result: success.
  SetResult(Gif(40));
  m.Compress({t[0]->ID}, Options());
  ASSERT_TRUE(events_.WaitForEnds(1));
  EXPECT_TRUE(t[0]->IsCompressed());
  EXPECT_EQ(t[0]->CompressedSize(), 40);
  EXPECT_EQ(ReadFileOrDie(a), Gif(40));

  // A result of the source's size: COMPRESS_LARGER, the image as it was.
  // Then every task again: the compressed one fails ALREADY_COMPRESSED.
  SetResult(Gif(100));
  m.Compress({t[1]->ID}, Options());
  ASSERT_TRUE(events_.WaitForEnds(2));
  m.Compress({}, Options());
  ASSERT_TRUE(events_.WaitForEnds(4));

  std::vector<std::string> ev = events_.Events();
  EXPECT_THAT(std::vector<std::string>(ev.begin(), ev.begin() + 4),
              ElementsAre("start " + a, "ok " + a, "start " + b,
                          "fail " + b + " COMPRESS_LARGER"));
  EXPECT_THAT(ev, ::testing::Contains("fail " + a + " ALREADY_COMPRESSED"));
  std::vector<base::Error> errors = events_.Errors();
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0], ErrorCompressLarger());
  EXPECT_FALSE(t[1]->IsCompressed());
  EXPECT_EQ(ReadFileOrDie(b), Gif(100));
  bool already = false;
  for (const auto& e : errors) already |= e == errorAlreadyCompressed();
  EXPECT_TRUE(already);
}

// Holds a task's own lock for its scope, as a thumbnail being made does.
class HeldTaskLock {
 public:
  explicit HeldTaskLock(TaskImage& ti) : ti_(ti) { ti_.Lock(); }
  ~HeldTaskLock() { ti_.Unlock(); }

 private:
  TaskImage& ti_;
};

// A request into a missing output folder fails; a retry into an existing
// folder compresses the image there. Then the same two requests while the
// task's lock is held by someone else: the first run waits for the lock (and
// with two slots so does the retry's), and the image is compressed with the
// retry's options, never into the missing folder.
TEST_F(WorkerPipelineTest, ConcurrentRetryIntoAnotherFolderUsesItsOptions) {
  if (!platform::test_support::RunsShellScripts()) {
    GTEST_SKIP() << "the stand-in codec programs are shell scripts";
  }
  SetResult(Gif(40));
  const std::string missing = tmp_.Join("missing");
  for (int slots : {1, 2}) {
    SCOPED_TRACE(std::to_string(slots) + " slots");
    const std::string dir = pics_ + "/s" + std::to_string(slots);
    const std::string out = tmp_.Join("out" + std::to_string(slots));
    fs::create_directories(dir);
    fs::create_directories(out);
    WriteFileOrDie(dir + "/a.gif", Gif(100));
    WriteFileOrDie(dir + "/b.gif", Gif(100));
    EventRecorder events;
    taskManager m(slots, cache_);
    events.Install(m);
    std::vector<TaskImagePtr> t = m.Include(nullptr, {dir});
    ASSERT_EQ(t.size(), 2u);
    const std::string a = t[0]->Path, b = t[1]->Path;

    m.Compress({t[0]->ID}, Options(missing));
    ASSERT_TRUE(events.WaitForEnds(1));
    m.Compress({t[0]->ID}, Options(out));
    ASSERT_TRUE(events.WaitForEnds(2));
    std::vector<std::string> ev = events.Events();
    ASSERT_EQ(ev.size(), 4u);
    EXPECT_THAT(ev[1], ::testing::StartsWith("fail " + a + " output folder "));
    EXPECT_THAT(ev[1], ::testing::HasSubstr("does not exist"));
    EXPECT_EQ(ev[3], "ok " + a);
    EXPECT_EQ(ReadFileOrDie(out + "/a.gif"), Gif(40));
    EXPECT_EQ(ReadFileOrDie(a), Gif(100));

    auto starts = [](size_t n) {
      return [n](const std::vector<std::string>& e) {
        return static_cast<size_t>(
                   std::count_if(e.begin(), e.end(), [](const std::string& s) {
                     return s.rfind("start ", 0) == 0;
                   })) == n;
      };
    };
    {
      HeldTaskLock held(*t[1]);
      m.Compress({t[1]->ID}, Options(missing));
      ASSERT_TRUE(events.WaitUntil(starts(3)));
      m.Compress({t[1]->ID}, Options(out));
      if (slots > 1) {
        ASSERT_TRUE(events.WaitUntil(starts(4)));
      }
    }
    ASSERT_TRUE(events.WaitForEnds(4));
    ev = events.Events();
    std::vector<std::string> ends;
    for (size_t i = 4; i < ev.size(); ++i) {
      if (ev[i].rfind("start ", 0) != 0) ends.push_back(ev[i]);
    }
    // The run that waited uses the newest options; the retry's own run then
    // finds the task compressed.
    EXPECT_THAT(ends, ::testing::UnorderedElementsAre(
                          "ok " + b, "fail " + b + " ALREADY_COMPRESSED"));
    EXPECT_TRUE(t[1]->IsCompressed());
    EXPECT_EQ(t[1]->Option()->output_dir, out);
    EXPECT_EQ(ReadFileOrDie(out + "/b.gif"), Gif(40));
    EXPECT_EQ(ReadFileOrDie(b), Gif(100));
  }
}

// Holds every codec run until the gate opens, then writes a small result.
class GatedRunner : public img::CodecRunner {
 public:
  explicit GatedRunner(Gate& gate) : gate_(gate) {
    old_ = img::SetCodecRunner(this);
  }
  ~GatedRunner() override { img::SetCodecRunner(old_); }
  img::ExecResult Run(const std::string& name,
                      const std::vector<std::string>& args) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      entered_ = true;
    }
    gate_.Wait();
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "-o") WriteFileOrDie(args[i + 1], Gif(30));
    }
    return img::ExecResult{"", std::nullopt, 0};
  }
  bool Entered() {
    std::lock_guard<std::mutex> l(mu_);
    return entered_;
  }

 private:
  Gate& gate_;
  img::CodecRunner* old_;
  std::mutex mu_;
  bool entered_ = false;
};

TEST_F(WorkerPipelineTest, ConcurrentRequestDuringInPlaceRunKeepsTheBackup) {
  const std::string path = pics_ + "/a.gif";
  WriteFileOrDie(path, Gif(100));
  Gate gate;
  GatedRunner runner(gate);
  taskManager m(1, cache_);
  Gate::OpenAtExit openAtExit{gate};
  events_.Install(m);
  std::vector<TaskImagePtr> t = m.Include(nullptr, {path});
  ASSERT_EQ(t.size(), 1u);

  m.Compress({t[0]->ID}, Options());  // in place
  for (int i = 0; i < 4000 && !runner.Entered(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(runner.Entered());
  // Another request for the same task, into a folder, while it runs.
  m.Compress({t[0]->ID}, Options(tmp_.Join("out")));
  gate.Open();
  ASSERT_TRUE(events_.WaitForEnds(2));
  EXPECT_THAT(events_.Events(),
              ElementsAre("start " + path, "ok " + path, "start " + path,
                          "fail " + path + " ALREADY_COMPRESSED"));
  // The result is recorded as in place: the original is the backup, and a
  // restore brings it back.
  EXPECT_EQ(t[0]->Option()->output_dir, "");
  EXPECT_EQ(ReadFileOrDie(t[0]->OriginalImagePath()), Gif(100));
  m.Restore({t[0]->ID});
  EXPECT_FALSE(t[0]->IsCompressed());
  EXPECT_EQ(ReadFileOrDie(path), Gif(100));
}

// Writes a small result for every codec run, in process.
class SmallResultRunner : public img::CodecRunner {
 public:
  SmallResultRunner() { old_ = img::SetCodecRunner(this); }
  ~SmallResultRunner() override { img::SetCodecRunner(old_); }
  img::ExecResult Run(const std::string& name,
                      const std::vector<std::string>& args) override {
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] != "-o") continue;
      std::ofstream f(args[i + 1], std::ios::binary | std::ios::trunc);
      f << Gif(30);
      if (!f.flush()) {
        return img::ExecResult{"", base::Error("cannot write"), 1};
      }
    }
    return img::ExecResult{"", std::nullopt, 0};
  }

 private:
  img::CodecRunner* old_;
};

// Writes a small result for every codec run, in process, and counts the
// runs inside it at once.
class CountingRunner : public img::CodecRunner {
 public:
  CountingRunner() { old_ = img::SetCodecRunner(this); }
  ~CountingRunner() override { img::SetCodecRunner(old_); }
  img::ExecResult Run(const std::string&,
                      const std::vector<std::string>& args) override {
    const int now = ++inside_;
    int seen = most_.load();
    while (now > seen && !most_.compare_exchange_weak(seen, now)) {
    }
    // Long enough for a run that took a slot too early to come in too.
    for (int i = 0; i < 20000 && inside_ < 3; ++i) std::this_thread::yield();
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "-o") WriteFileOrDie(args[i + 1], Gif(30));
    }
    --inside_;
    return img::ExecResult{"", std::nullopt, 0};
  }
  int Most() const { return most_.load(); }

 private:
  img::CodecRunner* old_;
  std::atomic<int> inside_{0}, most_{0};
};

// A run gives its slot to the next one once its codec is done and only its
// flushes and renames are left: the codecs running at once still never
// outnumber the slots, and every run ends compressed with its backup the
// original.
TEST_F(WorkerPipelineTest, ConcurrentCodecsNeverOutnumberTheSlots) {
  base::log::SetSinkForTesting([](std::string_view) {});
  for (int i = 0; i < 24; ++i) {
    WriteFileOrDie(pics_ + "/" + std::to_string(i) + ".gif", Gif(100));
  }
  CountingRunner runner;
  ::testing::internal::CaptureStdout();  // the pipeline's lines
  taskManager m(2, cache_);
  events_.Install(m);
  std::vector<TaskImagePtr> t = m.Include(nullptr, {pics_});
  ASSERT_EQ(t.size(), 24u);
  m.Compress({}, Options());
  ASSERT_TRUE(events_.WaitForEnds(t.size()));
  ::testing::internal::GetCapturedStdout();
  EXPECT_GE(runner.Most(), 1);
  EXPECT_LE(runner.Most(), 2);
  for (const TaskImagePtr& ti : t) {
    EXPECT_TRUE(ti->IsCompressed()) << ti->Path;
    EXPECT_EQ(ReadFileOrDie(ti->Path), Gif(30));
    EXPECT_EQ(ReadFileOrDie(ti->OriginalImagePath()), Gif(100));
  }
}

TEST_F(WorkerPipelineTest, ConcurrentStressWithRealCompressionsLosesNoImage) {
  base::log::SetSinkForTesting([](std::string_view) {});
  std::vector<std::string> roots, images;
  for (int d = 0; d < 3; ++d) {
    const std::string dir = pics_ + "/d" + std::to_string(d);
    fs::create_directories(dir);
    for (int i = 0; i < 8; ++i) {
      images.push_back(dir + "/" + std::to_string(i) + ".gif");
      WriteFileOrDie(images.back(), Gif(100));
    }
    roots.push_back(dir);
  }
  const std::string out = tmp_.Join("out");
  fs::create_directories(out);
  SmallResultRunner runner;
  ::testing::internal::CaptureStdout();  // "remove" and pipeline lines
  {
    taskManager m(2, cache_);
    events_.Install(m);
    std::atomic<bool> stop{false};
    auto worker = [&](int kind, unsigned seed) {
      std::mt19937 rng(seed);
      auto someIds = [&] {
        std::vector<uint64_t> ids;
        for (const auto& t : m.Images()) {
          if (rng() % 3 == 0) ids.push_back(t->ID);
        }
        return ids;
      };
      while (!stop) {
        switch (kind) {
          case 0:
            m.Include([](const std::string&) {}, {roots[rng() % 3]});
            break;
          case 1:
            m.Compress(someIds(), Options(rng() % 4 == 0 ? out : ""));
            break;
          case 2:
            m.Restore(someIds());
            break;
          case 3:
            if (rng() % 8 == 0) m.Remove(someIds());
            break;
          default:
            for (uint64_t id = 0; id < 64; ++id) {
              if (TaskImagePtr t = m.GetImage(id)) {
                (void)t->CompressedImagePath();
                (void)t->OriginalImagePath();
              }
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    };
    std::vector<std::thread> threads;
    for (int kind = 0; kind < 5; ++kind) {
      threads.emplace_back(worker, kind, 100 + kind);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    stop = true;
    for (auto& t : threads) t.join();
    // Every task that is still registered and compressed can be restored.
    std::vector<uint64_t> all;
    for (const auto& t : m.Images()) all.push_back(t->ID);
    m.Restore(all);
  }  // waits for the last runs
  ::testing::internal::GetCapturedStdout();

  int ok = 0;
  for (const auto& e : events_.Events()) ok += e.rfind("ok ", 0) == 0;
  EXPECT_GT(ok, 0);
  // Each image is whole: the original or, where a task compressed in place
  // was removed (which gives up its backup), the result.
  for (const std::string& path : images) {
    std::string bytes = ReadFileOrDie(path);
    EXPECT_TRUE(bytes == Gif(100) || bytes == Gif(30)) << path;
  }
}

}  // namespace
}  // namespace task
