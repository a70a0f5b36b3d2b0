#include "task/worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "platform/files.h"
#include "platform/path_rules.h"
#include "task/errors.h"
#include "task/manager.h"
#include "task/manager_testing.h"
#include "testing/test_util.h"

namespace task {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing_util::ScopedTempDir;
using testing_util::WriteFileOrDie;

constexpr uint64_t kMaxId = std::numeric_limits<uint64_t>::max();

OptionPtr Options(std::string outputDir = "") {
  auto o = std::make_shared<CompressOptions>();
  o->output_dir = std::move(outputDir);
  return o;
}

// The file name of the task's image.
std::string NameOf(const TaskImagePtr& ti) {
  return std::string(platform::FileNameOf(ti->Path));
}

bool Eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 4000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// A folder with n zero-byte images 0.jpg, 1.jpg, ... registered in m.
std::vector<TaskImagePtr> IncludeImages(taskManager& m, const ScopedTempDir& t,
                                        int n) {
  for (int i = 0; i < n; ++i)
    WriteFileOrDie(t.Join(std::to_string(i) + ".jpg"), "");
  return m.Include(nullptr, {t.path().string()});
}

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {}
  void TearDown() override { base::log::SetSinkForTesting(nullptr); }

  ScopedTempDir tmp_;
  CacheStore cache_{tmp_.Join("cache")};
  EventRecorder events_;  // outlives the managers of the tests
  Gate gate_;
};

TEST_F(WorkerTest, ConcurrentSlotsAreRespected) {
  std::atomic<int> running{0}, most{0};
  taskManager m(2, cache_);  // after what its runs use
  events_.Install(m);
  m.SetCompressFunctionForTesting([&](const TaskImagePtr&) -> base::MaybeError {
    int now = ++running;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --running;
    return std::nullopt;
  });
  std::vector<TaskImagePtr> tasks = IncludeImages(m, tmp_, 8);
  std::vector<uint64_t> ids;
  for (const auto& t : tasks) ids.push_back(t->ID);
  m.Compress(ids, Options());
  ASSERT_TRUE(events_.WaitForEnds(8));
  EXPECT_EQ(most.load(), 2);
}

TEST_F(WorkerTest, ConcurrentCallbacksInOrderWithTheirLogLines) {
  std::mutex logMu;
  std::vector<std::string> logs;
  base::log::SetSinkForTesting([&](std::string_view line) {
    std::lock_guard<std::mutex> l(logMu);
    logs.emplace_back(line);
  });
  // A codec's whole standard error: the callbacks and the log get it all.
  const std::string boom = "boom \xFF" + std::string(10000, 'x');
  taskManager m(1, cache_);
  events_.Install(m);
  m.SetCompressFunctionForTesting(
      [&](const TaskImagePtr& ti) -> base::MaybeError {
        if (ti->Path.ends_with("0.jpg")) return base::Error(boom);
        return std::nullopt;  // "succeeds" without a result file
      });
  std::vector<TaskImagePtr> tasks = IncludeImages(m, tmp_, 2);
  m.Compress({tasks[0]->ID}, Options());
  ASSERT_TRUE(events_.WaitForEnds(1));
  m.Compress({tasks[1]->ID}, Options());
  ASSERT_TRUE(events_.WaitForEnds(2));
  const std::string p0 = tasks[0]->Path, p1 = tasks[1]->Path;
  EXPECT_THAT(
      events_.Events(),
      ElementsAre("start " + p0, "fail " + p0 + " " + boom, "start " + p1,
                  "fail " + p1 + " COMPRESS_FILE_FAILED"));
  ASSERT_EQ(events_.Errors().size(), 2u);
  EXPECT_EQ(events_.Errors()[1], ErrorCompressFileFailed());

  std::lock_guard<std::mutex> l(logMu);
  auto has = [&](const std::string& text) {
    return std::any_of(logs.begin(), logs.end(), [&](const std::string& s) {
      return s.find(text) != std::string::npos;
    });
  };
  EXPECT_TRUE(has("[task] compress ... " + p0));
  EXPECT_TRUE(has("[task] compress !!! " + p0 + " " + boom));
  EXPECT_TRUE(has("[task] compress ... " + p1));
  // No result was recorded: the stat is of the empty path, in the system's
  // words.
  const platform::OsResult<platform::FileStatus> none = platform::Status("");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(
      has("[task] compress !!!! " + p1 + " stat : " + none.error().text));
}

// One slot, held by the first task. The worker loop takes a task only once
// it holds a slot, so the others wait in the queue, and a Remove or Restore
// of one of them means it is never compressed.
TEST_F(WorkerTest, ConcurrentTasksWaitingForASlotStayQueuedAndCanLeave) {
  std::mutex optMu;
  std::vector<std::string> runOptions;
  taskManager m(1, cache_);  // after what its runs use
  Gate::OpenAtExit openAtExit{gate_};
  events_.Install(m);
  m.SetCompressFunctionForTesting(
      [&](const TaskImagePtr& ti) -> base::MaybeError {
        {
          std::lock_guard<std::mutex> l(optMu);
          runOptions.push_back(ti->Option()->output_dir);
        }
        gate_.Wait();
        return base::Error("done");
      });
  std::vector<TaskImagePtr> t = IncludeImages(m, tmp_, 5);
  m.Compress({t[0]->ID}, Options("first"));
  ASSERT_TRUE(events_.WaitUntil([](const auto& ev) { return ev.size() == 1; }));
  m.Compress({t[1]->ID}, Options("second"));
  EXPECT_EQ(ManagerTestPeer::QueueLength(m), 1);
  // Never-registered ids, 0, the largest id and repeats: each task once.
  m.Compress(
      {t[2]->ID, t[2]->ID, 0, kMaxId, t[3]->ID, 424242, t[4]->ID, t[2]->ID},
      Options("third"));
  EXPECT_EQ(ManagerTestPeer::QueueLength(m), 4);
  // A waiting task takes the newer options and keeps its place.
  m.Compress({t[4]->ID}, Options("fourth"));
  EXPECT_EQ(ManagerTestPeer::QueueLength(m), 4);

  m.Remove({t[1]->ID});   // waiting for the slot: leaves with the registry
  m.Restore({t[2]->ID});  // waiting: leaves the queue, not compressed
  m.Remove({t[3]->ID});
  EXPECT_EQ(ManagerTestPeer::QueueLength(m), 1);
  gate_.Open();
  ASSERT_TRUE(events_.WaitForEnds(2));
  EXPECT_TRUE(Eventually([&] { return ManagerTestPeer::QueueLength(m) == 0; }));

  const std::string f = " done";
  EXPECT_THAT(events_.Events(),
              ElementsAre("start " + t[0]->Path, "fail " + t[0]->Path + f,
                          "start " + t[4]->Path, "fail " + t[4]->Path + f));
  std::lock_guard<std::mutex> l(optMu);
  EXPECT_THAT(runOptions, ElementsAre("first", "fourth"));
  EXPECT_FALSE(t[2]->IsCompressed());
}

// A Remove or Restore that comes after the worker took the task and the run
// reported its start, before the run holds the task's lock (held up here in
// the start callback): the run compresses nothing and ends the start it
// reported with COMPRESS_WITHDRAWN. A request after the Restore is a request
// of its own and runs.
TEST_F(WorkerTest, ConcurrentRunWithdrawnAfterItsStartCompressesNothing) {
  for (const bool remove : {true, false}) {
    SCOPED_TRACE(remove ? "remove" : "restore");
    ScopedTempDir pics;
    std::mutex evMu;
    std::vector<std::string> events;
    std::vector<base::Error> errors;
    std::atomic<bool> started{false};
    std::atomic<int> runs{0};
    Gate startGate;
    CallbackEvents callbacks;
    callbacks.start = [&](const TaskImagePtr&) {
      {
        std::lock_guard<std::mutex> l(evMu);
        events.push_back("start");
      }
      started = true;
      startGate.Wait();
    };
    callbacks.success = [&](const TaskImagePtr&) {
      std::lock_guard<std::mutex> l(evMu);
      events.push_back("ok");
    };
    callbacks.failed = [&](const TaskImagePtr&, const base::Error& e) {
      std::lock_guard<std::mutex> l(evMu);
      events.push_back("fail " + e.text());
      errors.push_back(e);
    };
    taskManager m(1, cache_);  // after what its runs use
    Gate::OpenAtExit openAtExit{startGate};
    m.SetEvents(callbacks);
    m.SetCompressFunctionForTesting(
        [&](const TaskImagePtr&) -> base::MaybeError {
          ++runs;
          return base::Error("ran");
        });
    auto eventsNow = [&] {
      std::lock_guard<std::mutex> l(evMu);
      return events;
    };
    std::vector<TaskImagePtr> t = IncludeImages(m, pics, 1);
    const TaskImagePtr& ti = t[0];
    m.Compress({ti->ID}, Options());
    ASSERT_TRUE(Eventually([&] { return started.load(); }));
    EXPECT_EQ(ManagerTestPeer::HandedOut(m, ti), 1);
    if (remove) {
      ::testing::internal::CaptureStdout();  // the "remove" line
      m.Remove({ti->ID});
      ::testing::internal::GetCapturedStdout();
    } else {
      EXPECT_TRUE(m.Restore({ti->ID}));
    }
    EXPECT_EQ(ManagerTestPeer::HandedOut(m, ti), 0);
    startGate.Open();
    ASSERT_TRUE(Eventually([&] { return eventsNow().size() == 2; }));
    EXPECT_THAT(eventsNow(), ElementsAre("start", "fail COMPRESS_WITHDRAWN"));
    {
      std::lock_guard<std::mutex> l(evMu);
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0], ErrorCompressWithdrawn());
    }
    EXPECT_EQ(runs.load(), 0);
    if (!remove) {
      m.Compress({ti->ID}, Options());
      ASSERT_TRUE(Eventually([&] { return eventsNow().size() == 4; }));
      EXPECT_EQ(eventsNow().back(), "fail ran");
      EXPECT_EQ(runs.load(), 1);
    }
  }
}

// A request for a task while a run of it holds the task's lock: the run
// keeps the options it took, and the run the request queued uses the new
// ones. With one slot that run waits for the slot; with two it starts at
// once and waits for the task's lock, which must not hold the new options
// back. The retry row is a run into a missing output folder that fails and
// a retry into an existing one.
TEST_F(WorkerTest, ConcurrentRequestDuringARunLeavesTheRunsOptions) {
  const std::string a = tmp_.Join("a"), b = tmp_.Join("b");
  const std::string missing = tmp_.Join("missing");
  ASSERT_FALSE(platform::MakeFolder(a));
  ASSERT_FALSE(platform::MakeFolder(b));
  const struct {
    const char* name;
    int slots;
    std::string first, second;  // output folders of the two requests
  } cases[] = {
      {"new options, 1 slot", 1, a, b},
      {"new options, 2 slots", 2, a, b},
      {"retry after a missing folder, 1 slot", 1, missing, a},
      {"retry after a missing folder, 2 slots", 2, missing, a},
  };
  // What the stand-in compression answers for a folder.
  auto outcome = [](const std::string& dir) -> base::MaybeError {
    if (!platform::Status(dir)) {
      return base::Error("output folder " + dir + " does not exist");
    }
    return std::nullopt;  // no result file: COMPRESS_FILE_FAILED
  };
  auto endOf = [&](const std::string& path, const std::string& dir) {
    base::MaybeError e = outcome(dir);
    return "fail " + path + " " + (e ? e->text() : "COMPRESS_FILE_FAILED");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir pics;
    std::mutex optMu;
    std::vector<std::string> runOptions;
    EventRecorder events;
    Gate gate;
    taskManager m(c.slots, cache_);  // after what its runs use
    Gate::OpenAtExit openAtExit{gate};
    events.Install(m);
    m.SetCompressFunctionForTesting(
        [&](const TaskImagePtr& ti) -> base::MaybeError {
          const std::string dir = ti->Option()->output_dir;
          {
            std::lock_guard<std::mutex> l(optMu);
            runOptions.push_back(dir);
          }
          gate.Wait();
          return outcome(dir);
        });
    std::vector<TaskImagePtr> t = IncludeImages(m, pics, 1);
    const std::string path = t[0]->Path;
    m.Compress({t[0]->ID}, Options(c.first));
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard<std::mutex> l(optMu);
      return runOptions.size() == 1;
    }));
    m.Compress({t[0]->ID}, Options(c.second));
    if (c.slots > 1) {
      // The second run has its slot and waits for the task's lock.
      ASSERT_TRUE(events.WaitUntil([](const auto& ev) {
        return std::count_if(ev.begin(), ev.end(), [](const std::string& e) {
                 return e.rfind("start ", 0) == 0;
               }) == 2;
      }));
    }
    // The running compression's task keeps the options it runs with.
    EXPECT_EQ(t[0]->Option()->output_dir, c.first);
    gate.Open();
    // Then the request's options apply, and the run it queued uses them.
    ASSERT_TRUE(events.WaitForEnds(2));
    EXPECT_EQ(t[0]->Option()->output_dir, c.second);
    {
      std::lock_guard<std::mutex> l(optMu);
      EXPECT_THAT(runOptions, ElementsAre(c.first, c.second));
    }
    // Each run reports after it gave the task's lock back, so the two ends
    // may arrive in either order.
    std::vector<std::string> ends;
    for (const auto& e : events.Events()) {
      if (e.rfind("start ", 0) != 0) ends.push_back(e);
    }
    EXPECT_THAT(ends, ::testing::UnorderedElementsAre(endOf(path, c.first),
                                                      endOf(path, c.second)));
  }
}

// An exception that escapes a run, from the compression or from the failure
// report, ends that run only: the task is reported failed once, the error
// is logged, the slot and the task's lock are given back, and a later
// request for the task uses its own options.
TEST_F(WorkerTest, ConcurrentExceptionInARunFailsOnlyThatRun) {
  std::mutex logMu;
  std::vector<std::string> logs;
  base::log::SetSinkForTesting([&](std::string_view line) {
    std::lock_guard<std::mutex> l(logMu);
    logs.emplace_back(line);
  });
  std::mutex evMu;
  std::vector<std::string> events;
  CallbackEvents callbacks;
  callbacks.start = [&](const TaskImagePtr& ti) {
    std::lock_guard<std::mutex> l(evMu);
    events.push_back("start " + ti->Path);
  };
  callbacks.success = [&](const TaskImagePtr& ti) {
    std::lock_guard<std::mutex> l(evMu);
    events.push_back("ok " + ti->Path);
  };
  callbacks.failed = [&](const TaskImagePtr& ti, const base::Error& e) {
    {
      std::lock_guard<std::mutex> l(evMu);
      events.push_back("fail " + ti->Path + " " + e.text());
    }
    if (NameOf(ti) == "2.jpg") throw std::runtime_error("sender");
  };
  // One slot: a slot not given back stops every run after.
  taskManager m(1, cache_);
  m.SetEvents(callbacks);
  std::mutex optMu;
  std::vector<std::string> runOptions;
  m.SetCompressFunctionForTesting(
      [&](const TaskImagePtr& ti) -> base::MaybeError {
        const std::string dir = ti->Option()->output_dir;
        {
          std::lock_guard<std::mutex> l(optMu);
          runOptions.push_back(NameOf(ti) + " " + dir);
        }
        if (dir == "throw") {
          if (NameOf(ti) == "0.jpg") {
            throw std::runtime_error("disk on fire");
          }
          throw 42;
        }
        return base::Error("plain");
      });
  std::vector<TaskImagePtr> t = IncludeImages(m, tmp_, 4);
  auto ends = [&] {
    std::lock_guard<std::mutex> l(evMu);
    return std::count_if(events.begin(), events.end(), [](const auto& e) {
      return e.rfind("start ", 0) != 0;
    });
  };
  m.Compress({t[0]->ID, t[1]->ID}, Options("throw"));
  m.Compress({t[2]->ID, t[3]->ID}, Options("plain"));
  ASSERT_TRUE(Eventually([&] { return ends() == 4; }));
  // The task whose run threw is free again and takes a new request's options.
  m.Compress({t[0]->ID}, Options("again"));
  ASSERT_TRUE(Eventually([&] { return ends() == 5; }));

  const std::string p0 = t[0]->Path, p1 = t[1]->Path, p2 = t[2]->Path,
                    p3 = t[3]->Path;
  const std::string stopped = "compression stopped by an exception";
  {
    std::lock_guard<std::mutex> l(evMu);
    EXPECT_THAT(
        events,
        ElementsAre(
            "start " + p0, "fail " + p0 + " " + stopped + ": disk on fire",
            "start " + p1, "fail " + p1 + " " + stopped + " of an unknown type",
            "start " + p2, "fail " + p2 + " plain",  // once
            "start " + p3, "fail " + p3 + " plain", "start " + p0,
            "fail " + p0 + " plain"));
  }
  {
    std::lock_guard<std::mutex> l(optMu);
    EXPECT_THAT(runOptions,
                ElementsAre("0.jpg throw", "1.jpg throw", "2.jpg plain",
                            "3.jpg plain", "0.jpg again"));
  }
  std::lock_guard<std::mutex> l(logMu);
  auto has = [&](const std::string& text) {
    return std::any_of(logs.begin(), logs.end(), [&](const std::string& s) {
      return s.find(text) != std::string::npos;
    });
  };
  EXPECT_TRUE(
      has("[task] compress !!! " + p0 + " " + stopped + ": disk on fire"));
  EXPECT_TRUE(
      has("[task] compress !!! " + p1 + " " + stopped + " of an unknown type"));
  EXPECT_TRUE(has("[task] compress !!! " + p2 + " " + stopped + ": sender"));
}

TEST_F(WorkerTest, ConcurrentEmptyIdListQueuesEveryTask) {
  taskManager m(1, cache_);
  events_.Install(m);
  m.SetCompressFunctionForTesting(
      [](const TaskImagePtr&) -> base::MaybeError { return std::nullopt; });
  std::vector<TaskImagePtr> t = IncludeImages(m, tmp_, 4);
  m.Compress({}, Options());
  ASSERT_TRUE(events_.WaitForEnds(4));
  std::vector<std::string> started;
  for (const auto& e : events_.Events()) {
    if (e.rfind("start ", 0) == 0) started.push_back(e.substr(6));
  }
  std::sort(started.begin(), started.end());
  EXPECT_THAT(started,
              ElementsAre(t[0]->Path, t[1]->Path, t[2]->Path, t[3]->Path));
}

TEST_F(WorkerTest, CompressOfNothingQueuesNothing) {
  taskManager m(1, cache_);
  events_.Install(m);
  m.Compress({}, Options());
  m.Compress({0, kMaxId, 77}, Options());
  EXPECT_EQ(ManagerTestPeer::QueueLength(m), 0);
  EXPECT_THAT(events_.Events(), IsEmpty());
}

TEST_F(WorkerTest, ConcurrentStressOfEveryOperation) {
  base::log::SetSinkForTesting([](std::string_view) {});
  std::atomic<int> runs{0};
  taskManager m(2, cache_);  // after what its runs use
  events_.Install(m);
  m.SetCompressFunctionForTesting(
      [&](const TaskImagePtr& ti) -> base::MaybeError {
        ++runs;
        (void)ti->Snapshot();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        return base::Error("fake");
      });
  std::vector<std::string> roots;
  for (int d = 0; d < 3; ++d) {
    const std::string dir = tmp_.Join("d" + std::to_string(d));
    ASSERT_FALSE(platform::MakeFolder(dir));
    for (int i = 0; i < 15; ++i) {
      WriteFileOrDie(dir + "/" + std::to_string(i) + ".png", "x");
    }
    roots.push_back(dir);
  }

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> maxId{1};
  auto randomIds = [&](std::mt19937& rng) {
    std::vector<uint64_t> ids;
    const int n = static_cast<int>(rng() % 4);
    for (int i = 0; i < n; ++i) ids.push_back(rng() % (maxId.load() + 2));
    if (rng() % 16 == 0) ids.push_back(kMaxId);
    return ids;
  };
  auto worker = [&](int kind, int seed) {
    std::mt19937 rng(seed);
    while (!stop.load()) {
      switch (kind) {
        case 0: {
          std::vector<std::string> some = {roots[rng() % 3]};
          if (rng() % 2) some.push_back(roots[rng() % 3] + "/3.png");
          for (const auto& t : m.Include([](const std::string&) {}, some)) {
            uint64_t seen = maxId.load();
            while (t->ID > seen && !maxId.compare_exchange_weak(seen, t->ID)) {
            }
          }
          break;
        }
        case 1:
          m.Compress(rng() % 8 == 0 ? std::vector<uint64_t>{} : randomIds(rng),
                     Options());
          break;
        case 2:
          m.Restore(randomIds(rng));
          break;
        case 3:
          m.Remove(randomIds(rng));
          break;
        default:
          for (uint64_t id : randomIds(rng)) {
            if (TaskImagePtr t = m.GetImage(id)) {
              (void)t->Snapshot();
              (void)t->OriginalImagePath();
              EXPECT_EQ(t->ID, id);
            }
          }
          (void)m.Images();
      }
    }
  };
  ::testing::internal::CaptureStdout();  // the "remove" lines
  std::vector<std::thread> threads;
  for (int kind = 0; kind < 6; ++kind) {
    for (int k = 0; k < 2; ++k)
      threads.emplace_back(worker, kind, kind * 10 + k);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  stop = true;
  for (auto& t : threads) t.join();
  ::testing::internal::GetCapturedStdout();

  // The registry is consistent: paths ascending and unique, every task found
  // under its id.
  std::vector<TaskImagePtr> all = m.Images();
  for (size_t i = 0; i < all.size(); ++i) {
    if (i > 0) {
      EXPECT_LT(all[i - 1]->Path, all[i]->Path);
    }
    EXPECT_EQ(m.GetImage(all[i]->ID), all[i]);
  }
  EXPECT_GT(runs.load(), 0);
}

}  // namespace
}  // namespace task
