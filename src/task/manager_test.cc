#include "task/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/path_rules.h"
#include "platform/platform.h"
#include "task/manager_testing.h"
#include "testing/test_jpeg.h"
#include "testing/test_util.h"
#include "util/file_id.h"

namespace task {
namespace {

bool Exists(const std::string& path) {
  return platform::LinkStatus(path).has_value();
}

namespace fs = std::filesystem;

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing_util::ScopedTempDir;
using testing_util::WriteFileOrDie;

constexpr uint64_t kMaxId = std::numeric_limits<uint64_t>::max();

std::vector<std::string> PathsOf(const std::vector<TaskImagePtr>& tasks) {
  std::vector<std::string> out;
  for (const auto& t : tasks) out.push_back(t->Path);
  return out;
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pics_ = tmp_.Join("pics");
    other_ = tmp_.Join("other");
    for (const std::string& d : {pics_, pics_ + "/sub", other_}) {
      ASSERT_FALSE(platform::MakeFolder(d));
    }
    WriteFileOrDie(pics_ + "/b.png", "bb");
    WriteFileOrDie(pics_ + "/a.jpg", "a");
    WriteFileOrDie(pics_ + "/sub/c.gif", "ccc");
    WriteFileOrDie(pics_ + "/note.txt", "x");
    WriteFileOrDie(other_ + "/d.jpg", "dddd");
  }

  // The path of a file under the temporary folder as the walk spells it.
  std::string In(std::string_view relative) const {
    return tmp_.Join(relative);
  }

  // Include that also collects the names handed over.
  std::vector<TaskImagePtr> Include(const std::vector<std::string>& roots,
                                    std::vector<std::string>* names) {
    return m_.Include([names](const std::string& n) { names->push_back(n); },
                      roots);
  }

  ScopedTempDir tmp_;
  CacheStore cache_{tmp_.Join("cache")};
  std::string pics_, other_;
  taskManager m_{1, cache_};
};

TEST_F(ManagerTest, IncludeSteps) {
  struct Step {
    std::vector<std::string> roots;
    std::vector<std::string> wantNew;
    std::vector<std::string> wantNames;
  };
  const std::string p = pics_ + platform::PreferredSeparator();
  // Links to folders, where the system lets us make them.
  std::optional<std::string> noLinks;
  if (auto e = platform::MakeSymbolicLink(pics_, In("link"), true)) {
    noLinks = e->text;
  } else if (auto e2 = platform::MakeSymbolicLink(In("pics/sub"),
                                                  In("pics/sublink"), true)) {
    noLinks = e2->text;
  }
  std::vector<std::string> spellings = {p + "./a.jpg", In("missing"),
                                        p + "a.jpg", p + "/a.jpg",
                                        pics_ + "/a.jpg"};
  std::vector<std::string> spellingNames(4, "a.jpg");
  if (platform::kIsWindows) {
    // Windows: another letter case, and the other separator.
    spellings.push_back(In("PICS/A.JPG"));
    spellingNames.push_back("A.JPG");
    spellings.push_back(pics_ + "/sub/c.gif");
    spellingNames.push_back("c.gif");
  }
  if (!noLinks) {
    for (const char* link : {"link/a.jpg", "link/sub", "pics/sublink/c.gif"}) {
      spellings.push_back(In(link));
    }
    spellingNames.insert(spellingNames.end(), {"a.jpg", "c.gif", "c.gif"});
  }
  const Step steps[] = {
      {{}, {}, {}},
      {{tmp_.Join("missing")}, {}, {}},
      // Found in walk order (sub first, and twice), registered once each,
      // ids handed out in path order.
      {{In("pics/sub"), pics_},
       {In("pics/a.jpg"), In("pics/b.png"), In("pics/sub/c.gif")},
       {"c.gif", "a.jpg", "b.png", "c.gif"}},
      // Again: nothing new, every name handed over again.
      {{pics_}, {}, {"a.jpg", "b.png", "c.gif"}},
      // A folder and an image inside it: one task, two names.
      {{other_, In("other/d.jpg")}, {In("other/d.jpg")}, {"d.jpg", "d.jpg"}},
      // The same file under other spellings (".", a doubled separator, a
      // folder reached through a link) is the task it already has. A link
      // inside a canonical folder counts as well.
      {spellings, {}, spellingNames},
  };
  uint64_t lastId = 0;
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    std::vector<std::string> names;
    std::vector<TaskImagePtr> got = Include(steps[i].roots, &names);
    EXPECT_THAT(PathsOf(got), ElementsAreArray(steps[i].wantNew));
    EXPECT_THAT(names, ElementsAreArray(steps[i].wantNames));
    for (const auto& t : got) {
      EXPECT_GT(t->ID, lastId);
      lastId = t->ID;
      EXPECT_EQ(m_.GetImage(t->ID), t);
      EXPECT_FALSE(t->IsCompressed());
    }
  }
  EXPECT_THAT(PathsOf(m_.Images()),
              ElementsAre(In("other/d.jpg"), In("pics/a.jpg"), In("pics/b.png"),
                          In("pics/sub/c.gif")));
  EXPECT_EQ(m_.Images()[1]->OriginalSize, 1);
  EXPECT_EQ(m_.Images()[3]->OriginalSize, 3);
  if (noLinks) {
    GTEST_SKIP() << "the spellings through symbolic links were left out: "
                 << *noLinks;
  }
}

// Windows names are UTF-16 and hold no bytes that are not UTF-8: there the
// name has a character outside every ANSI code page instead.
TEST_F(ManagerTest, IncludeWithoutNameSinkAndNonUtf8Names) {
  const std::string odd = In(platform::kIsWindows ? "other/\xE5\x90\x8D.JPG"
                                                  : "other/\xFF\xFE.JPG");
  WriteFileOrDie(odd, "1");
  std::vector<TaskImagePtr> got = m_.Include(nullptr, {other_});
  EXPECT_THAT(PathsOf(got), ElementsAre(In("other/d.jpg"), odd));
}

TEST_F(ManagerTest, GetImageOfUnknownIds) {
  std::vector<std::string> names;
  Include({pics_}, &names);
  for (uint64_t id : {uint64_t{0}, kMaxId, uint64_t{1} << 40}) {
    EXPECT_EQ(m_.GetImage(id), nullptr) << id;
  }
}

TEST_F(ManagerTest, RemoveForgetsTaskAndDeletesItsCacheFilesOnly) {
  const std::string img = pics_ + "/a.jpg";
  WriteFileOrDie(img, testing_util::EncodeTestJpeg(32, 24));
  std::vector<std::string> names;
  std::vector<TaskImagePtr> tasks = Include({pics_}, &names);
  ASSERT_EQ(tasks.size(), 3u);
  TaskImagePtr a = tasks[0], b = tasks[1];

  a->Lock();
  ASSERT_FALSE(a->backup(cache_).has_value());
  a->Unlock();
  auto thumb = a->ThumbnailImagePath(cache_);
  ASSERT_TRUE(thumb.has_value()) << thumb.error().text();
  const std::string backup = a->Snapshot().backupPath;
  ASSERT_TRUE(Exists(backup));
  ASSERT_TRUE(Exists(*thumb));

  ::testing::internal::CaptureStdout();
  // Unknown ids, 0, the largest id and repeats are passed over.
  m_.Remove({0, kMaxId, a->ID, a->ID, 987654321, a->ID});
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("remove ", 0), 0u) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;

  EXPECT_EQ(m_.GetImage(a->ID), nullptr);
  EXPECT_EQ(m_.GetImage(b->ID), b);
  EXPECT_FALSE(Exists(backup));
  EXPECT_FALSE(Exists(*thumb));
  EXPECT_TRUE(Exists(img));  // the image stays
  EXPECT_THAT(PathsOf(m_.Images()),
              ElementsAre(In("pics/b.png"), In("pics/sub/c.gif")));

  // Included again, the path gets a new task with a new id.
  std::vector<TaskImagePtr> again = Include({img}, &names);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0], a);
  EXPECT_GT(again[0]->ID, tasks[2]->ID);
}

TEST_F(ManagerTest, RestoreOfUnknownOrUncompressedTasksChangesNothing) {
  std::vector<std::string> names;
  std::vector<TaskImagePtr> tasks = Include({pics_}, &names);
  EXPECT_TRUE(m_.Restore({}));
  EXPECT_TRUE(m_.Restore({0, kMaxId, tasks[0]->ID, tasks[0]->ID, 123456789}));
  EXPECT_EQ(m_.Images().size(), 3u);
  EXPECT_FALSE(tasks[0]->IsCompressed());
  EXPECT_EQ(m_.GetImage(tasks[0]->ID), tasks[0]);
}

TEST_F(ManagerTest, ConcurrentCommandsDoNotWaitForAWalk) {
  std::vector<std::string> names;
  std::vector<TaskImagePtr> first = Include({other_}, &names);
  ASSERT_EQ(first.size(), 1u);
  m_.SetCompressFunctionForTesting(
      [](const TaskImagePtr&) -> base::MaybeError { return std::nullopt; });
  Gate gate;
  std::atomic<bool> inSink{false};
  std::vector<TaskImagePtr> found;
  std::thread scan([&] {
    // The name sink blocks, as a slow reader of the names would, in the
    // middle of the walk.
    found = m_.Include(
        [&](const std::string&) {
          inSink = true;
          gate.Wait();
        },
        {pics_});
  });
  Gate::OpenAtExit openAtExit{gate};
  while (!inSink) std::this_thread::yield();
  // None of these waits for the walk: it holds no lock of the manager.
  EXPECT_EQ(m_.GetImage(first[0]->ID), first[0]);
  EXPECT_EQ(m_.GetImage(kMaxId), nullptr);
  EXPECT_EQ(m_.Images().size(), 1u);
  EXPECT_TRUE(m_.Restore({first[0]->ID}));
  m_.Compress({kMaxId}, std::make_shared<const task::CompressOptions>());
  m_.Remove({first[0]->ID});
  EXPECT_TRUE(m_.Images().empty());
  gate.Open();
  scan.join();
  EXPECT_EQ(found.size(), 3u);
  EXPECT_EQ(m_.Images().size(), 3u);
}

// Two Include calls at once over the same files, under one spelling or two
// (a folder and a link to it): every file gets one task, whichever call
// registers it, and each call's new tasks have ascending ids in path order.
TEST_F(ManagerTest, ConcurrentOverlappingIncludesRegisterEachFileOnce) {
  const std::string big = tmp_.Join("big");
  ASSERT_FALSE(platform::MakeFolder(big));
  for (int d = 0; d < 20; ++d) {
    const std::string dir = big + "/d" + std::to_string(d);
    ASSERT_FALSE(platform::MakeFolder(dir));
    for (int f = 0; f < 20; ++f) {
      WriteFileOrDie(dir + "/" + std::to_string(f) + ".jpg", "x");
    }
  }
  const platform::MaybeOsError noLink =
      platform::MakeSymbolicLink(big, tmp_.Join("biglink"), true);
  const struct {
    const char* name;
    std::vector<std::string> a, b;
    bool link = false;
  } cases[] = {
      {"same roots", {big}, {big}},
      {"a folder and a link to it", {big}, {tmp_.Join("biglink") + "/."}, true},
      {"overlapping parts", {big + "/d3", big}, {big + "/d7", big + "/d3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.link && noLink) continue;
    taskManager m(1, cache_);
    std::vector<TaskImagePtr> gotA, gotB;
    std::thread ta([&] { gotA = m.Include(nullptr, c.a); });
    std::thread tb([&] { gotB = m.Include(nullptr, c.b); });
    ta.join();
    tb.join();
    EXPECT_EQ(gotA.size() + gotB.size(), 400u);
    EXPECT_EQ(m.Images().size(), 400u);
    std::set<std::string> canonical;
    for (const auto* got : {&gotA, &gotB}) {
      for (size_t i = 0; i < got->size(); ++i) {
        const TaskImagePtr& t = (*got)[i];
        canonical.insert(*util::CanonicalPath(t->Path));
        EXPECT_EQ(m.GetImage(t->ID), t);
        if (i > 0) {
          EXPECT_LT((*got)[i - 1]->Path, t->Path);
          EXPECT_LT((*got)[i - 1]->ID, t->ID);
        }
      }
    }
    EXPECT_EQ(canonical.size(), 400u);
  }
  if (noLink) {
    GTEST_SKIP() << "the case of a link was left out: " << noLink->text;
  }
}

// A Remove lists its first ten tasks one a line and counts the rest in one
// line, so removing a whole library does not write a line per photo.
TEST_F(ManagerTest, LargeRemoveListsTheFirstTasksThenOneSummary) {
  const std::string many = tmp_.Join("many");
  ASSERT_FALSE(platform::MakeFolder(many));
  for (int i = 0; i < 40; ++i) {
    WriteFileOrDie(platform::JoinPath(many, std::to_string(100 + i) + ".png"),
                   "x");
  }
  std::vector<TaskImagePtr> tasks = m_.Include(nullptr, {many});
  ASSERT_EQ(tasks.size(), 40u);
  struct Case {
    size_t removed;
    size_t want_listed;
    std::string want_summary;  // empty: none
  } cases[] = {
      {1, 1, ""},
      {10, 10, ""},
      {11, 10, "remove: 1 more tasks, 11 in all\n"},
      {18, 10, "remove: 8 more tasks, 18 in all\n"},
  };
  size_t next = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.removed);
    std::vector<uint64_t> ids;
    for (size_t i = 0; i < c.removed; ++i) ids.push_back(tasks[next++]->ID);
    ids.push_back(kMaxId);  // passed over, not counted
    ::testing::internal::CaptureStdout();
    m_.Remove(ids);
    const std::string out = ::testing::internal::GetCapturedStdout();
    std::vector<std::string> lines;
    for (size_t at = 0; at < out.size();) {
      const size_t end = out.find('\n', at);
      ASSERT_NE(end, std::string::npos) << out;
      lines.push_back(out.substr(at, end + 1 - at));
      at = end + 1;
    }
    ASSERT_EQ(lines.size(), c.want_listed + (c.want_summary.empty() ? 0 : 1))
        << out;
    for (size_t i = 0; i < c.want_listed; ++i) {
      EXPECT_EQ(lines[i].rfind("remove {id:", 0), 0u) << lines[i];
    }
    if (!c.want_summary.empty()) EXPECT_EQ(lines.back(), c.want_summary);
    for (uint64_t id : ids) EXPECT_EQ(m_.GetImage(id), nullptr);
  }
  EXPECT_EQ(m_.Images().size(), 0u);
}

// The two indexes stay in step through merges and removals in any order.
TEST_F(ManagerTest, IndexesStayInStepThroughIncludesAndRemoves) {
  const std::string many = tmp_.Join("many");
  ASSERT_FALSE(platform::MakeFolder(many));
  std::vector<std::string> all;
  for (int i = 0; i < 60; ++i) {
    all.push_back(platform::JoinPath(many, std::to_string(1000 + i) + ".png"));
    WriteFileOrDie(all.back(), std::string(static_cast<size_t>(i), 'x'));
  }
  // Every third file first, then the rest: the second call merges into the
  // middle of what the first registered.
  std::vector<std::string> thirds;
  for (size_t i = 0; i < all.size(); i += 3) thirds.push_back(all[i]);
  std::vector<TaskImagePtr> tasks = m_.Include(nullptr, thirds);
  std::vector<TaskImagePtr> rest = m_.Include(nullptr, {many});
  EXPECT_EQ(tasks.size() + rest.size(), all.size());
  EXPECT_THAT(PathsOf(m_.Images()), ElementsAreArray(all));
  tasks.insert(tasks.end(), rest.begin(), rest.end());
  // Remove every other task (in id order, with a repeat and an unknown id).
  std::vector<uint64_t> gone = {kMaxId};
  std::vector<std::string> kept;
  std::sort(tasks.begin(), tasks.end(),
            [](const TaskImagePtr& a, const TaskImagePtr& b) {
              return a->Path < b->Path;
            });
  for (size_t i = 0; i < tasks.size(); ++i) {
    if (i % 2 == 0) {
      gone.push_back(tasks[i]->ID);
    } else {
      kept.push_back(tasks[i]->Path);
    }
  }
  gone.push_back(gone[1]);
  ::testing::internal::CaptureStdout();
  m_.Remove(gone);
  (void)::testing::internal::GetCapturedStdout();
  EXPECT_THAT(PathsOf(m_.Images()), ElementsAreArray(kept));
  for (size_t i = 0; i < tasks.size(); ++i) {
    EXPECT_EQ(m_.GetImage(tasks[i]->ID), i % 2 == 0 ? nullptr : tasks[i]);
  }
  // The removed paths come back as new tasks; the kept ones are not doubled.
  std::vector<TaskImagePtr> again = m_.Include(nullptr, {many});
  EXPECT_EQ(again.size(), tasks.size() - kept.size());
  EXPECT_THAT(PathsOf(m_.Images()), ElementsAreArray(all));
}

TEST(ManagerSlotsTest, ProcessWideManager) {
  const int n = platform::AvailableProcessors();
  StartManager(CacheStore());
  EXPECT_GE(Manager().Slots(), 1);
  EXPECT_LE(Manager().Slots(), std::max(n - 1, 1));
  EXPECT_EQ(&Manager(), &Manager());
  EXPECT_EQ(taskManager(0, CacheStore()).Slots(), 1);
  EXPECT_EQ(taskManager(3, CacheStore()).Slots(), 3);
}

}  // namespace
}  // namespace task
