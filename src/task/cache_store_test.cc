#include "task/cache_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/platform.h"
#include "task/cache_index.h"
#include "task/cache_names.h"
#include "testing/test_util.h"
#include "util/file_id.h"

namespace task {
namespace {

namespace fs = std::filesystem;
using testing_util::ReadFileOrDie;
using testing_util::ScopedTempDir;
using testing_util::WriteFileOrDie;

// Two names that come out equal here would be one file where letter case is ignored. The cast
// comes first because tolower is undefined for negative values, which a plain char above 0x7f can
// have.
std::string Folded(std::string s) {
  for (char& c : s)
    c = static_cast<char>(std::tolower(static_cast<uint8_t>(c)));
  return s;
}

// The file's time is set in nanoseconds: 1500000000 seconds becomes 1.5e18, well inside int64_t. A
// failed ASSERT leaves just this helper; the calling test goes on with the failure recorded.
void SetMtime(const std::string& path, int64_t seconds) {
  auto f = platform::File::OpenForUpdate(path);
  ASSERT_TRUE(f) << path;
  ASSERT_FALSE(f->SetModTime(seconds * 1000000000)) << path;
}

class CacheStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { StartNewRunForTesting(); }
  void TearDown() override { StartNewRunForTesting(); }

  // An image file at `relative` (folders made) with the given bytes.
  std::string Image(const std::string& relative, const std::string& bytes) {
    std::string path = tmp_.Join("images/" + relative);
    // Makes all missing parents and accepts ones that exist, so several images can share a folder
    // and a test can ask for a deep path in one call.
    fs::create_directories(fs::path(path).parent_path());
    WriteFileOrDie(path, bytes);
    return path;
  }

  CacheIndex Index() {
    base::Result<CacheIndex> index = ReadCacheIndex(cache_.BackupFolder());
    EXPECT_TRUE(index.has_value());
    if (!index) return {};
    EXPECT_THAT(index->problems, ::testing::IsEmpty());
    return *index;
  }

  // What the index says about the kept file at path `kept`.
  static std::optional<KeptEntry> Entry(const CacheIndex& index,
                                        const std::string& kept) {
    // Records hold the bare file name, so the folder part of `kept` is cut off before comparing.
    // The answer is a copy, which lets callers pass a temporary, as in Entry(Index(), *k).
    for (const KeptEntry& e : index.entries) {
      if (e.name == fs::path(kept).filename().string()) return e;
    }
    return std::nullopt;
  }

  ScopedTempDir tmp_;
  CacheStore cache_{tmp_.Join("cache")};
};

TEST_F(CacheStoreTest, NamesAreShortAndDistinctWhereCaseIsIgnored) {
  std::vector<std::string> paths;
  for (int i = 0; i < 40; ++i) {
    paths.push_back(Image("p" + std::to_string(i) + ".jpg", "x"));
  }
  // Paths whose earlier names differed only in letter case.
  paths.push_back(Image("case/A.jpg", "upper"));
  paths.push_back(Image("case/a.jpg", "lower"));
  paths.push_back(Image("case/Ab.JPG", "mixed"));
  paths.push_back(Image("case/aB.jpg", "mixed2"));
  // A path of about 1000 bytes (its folders each stay within the limit).
  std::string deep;
  while (deep.size() < 1000) deep += std::string(200, 'd') + "/";
  paths.push_back(Image(deep + "long.jpg", "deep"));
  ASSERT_GT(paths.back().size(), 1000u);

  std::set<std::string> folded;
  std::vector<std::string> kept;
  for (const std::string& path : paths) {
    base::Result<std::string> k = cache_.KeepFile(path, KeptKind::kBackup);
    ASSERT_TRUE(k.has_value()) << k.error().text();
    const std::string name = fs::path(*k).filename().string();
    EXPECT_EQ(name.size(), kKeptNameLength);
    EXPECT_LT(name.size(), 64u);
    EXPECT_TRUE(folded.insert(Folded(name)).second) << name;
    EXPECT_EQ(ReadFileOrDie(*k), ReadFileOrDie(path));
    kept.push_back(*k);
  }
  CacheIndex index = Index();
  for (size_t i = 0; i < paths.size(); ++i) {
    std::optional<KeptEntry> e = Entry(index, kept[i]);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->imagePath, paths[i]);
    EXPECT_EQ(e->kind, KeptKind::kBackup);
  }
}

TEST_F(CacheStoreTest, ALaterRunNeverWritesOverAnEarlierRunsKeptFile) {
  const std::string image = Image("a.jpg", "original");
  base::Result<std::string> first = cache_.KeepFile(image, KeptKind::kBackup);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  // The first run compressed the image in place, then ended.
  WriteFileOrDie(image, "compressed once");
  StartNewRunForTesting();
  base::Result<std::string> second = cache_.KeepFile(image, KeptKind::kBackup);
  ASSERT_TRUE(second.has_value()) << second.error().text();
  StartNewRunForTesting();
  base::Result<std::string> third = cache_.KeepFile(image, KeptKind::kBackup);
  ASSERT_TRUE(third.has_value()) << third.error().text();

  EXPECT_NE(*first, *second);
  EXPECT_NE(*second, *third);
  EXPECT_NE(fs::path(*first).filename().string().substr(0, kRunIdLength),
            fs::path(*second).filename().string().substr(0, kRunIdLength));
  EXPECT_EQ(ReadFileOrDie(*first), "original");
  EXPECT_EQ(ReadFileOrDie(*second), "compressed once");
  EXPECT_EQ(Index().entries.size(), 3u);
}

TEST_F(CacheStoreTest, IndexGivesBackAwkwardPathsExactly) {
  std::string high = "high-";
  std::vector<std::string> names = {"blank name %41.jpg", "escaped %0A.jpg"};
  if (platform::kIsWindows) {
    // Windows names hold no control characters and no bytes that are not
    // UTF-8: every character from U+00A0 on, and one beyond the BMP.
    for (int c = 0xa0; c <= 0xff; ++c) {
      high += static_cast<char>(0xc0 | (c >> 6));
      high += static_cast<char>(0x80 | (c & 0x3f));
    }
    high += "\xF0\x9F\x93\xB7";
  } else {
    for (int b = 0x80; b <= 0xff; ++b) high += static_cast<char>(b);
    names.insert(names.end(), {"line\nfeed.jpg", "tab\t.jpg"});
  }
  names.push_back(high);
  std::vector<std::pair<std::string, std::string>> kept;
  for (const std::string& name : names) {
    const std::string path = Image(name, name);
    base::Result<std::string> k = cache_.KeepFile(path, KeptKind::kReplaced);
    ASSERT_TRUE(k.has_value()) << k.error().text();
    kept.emplace_back(path, *k);
  }
  CacheIndex index = Index();
  for (const auto& [path, k] : kept) {
    std::optional<KeptEntry> e = Entry(index, k);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->imagePath, path);
    EXPECT_EQ(e->kind, KeptKind::kReplaced);
  }
}

TEST_F(CacheStoreTest, RecordsTheKeptFilesSourceAndWhatWasPlaced) {
  const std::string image = Image("a.jpg", "original");
  base::Result<util::FileId> source = util::StatId(image);
  base::Result<std::string> k = cache_.KeepFile(image, KeptKind::kBackup);
  ASSERT_TRUE(k.has_value()) << k.error().text();
  WriteFileOrDie(image + ".new", "result");
  ASSERT_FALSE(platform::Rename(image + ".new", image));
  base::Result<util::FileId> placed = util::StatId(image);
  ASSERT_FALSE(cache_.RecordPlaced(*k, *placed).has_value());

  std::optional<KeptEntry> e = Entry(Index(), *k);
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->source.Unchanged(*source));
  EXPECT_TRUE(e->placed.Unchanged(*placed));
  EXPECT_FALSE(e->dropped);
}

TEST_F(CacheStoreTest, PutBackRestoresBytesBitsAndTimeAndDropsTheKeptFile) {
  const std::string image = Image("a.jpg", "original bytes");
  ASSERT_FALSE(platform::SetPermissions(image, 0640));
  SetMtime(image, 1500000000);
  base::Result<std::string> k = cache_.KeepFile(image, KeptKind::kBackup);
  ASSERT_TRUE(k.has_value()) << k.error().text();
  // The result the service put in place has other bits and a new time.
  WriteFileOrDie(image, "result");
  ASSERT_FALSE(platform::SetPermissions(image, 0600));

  base::Result<PutBack> done = cache_.PutBackKeptReporting(*k, image);
  ASSERT_TRUE(done.has_value()) << done.error().text();
  EXPECT_FALSE(done->leftover.has_value());
  EXPECT_EQ(ReadFileOrDie(image), "original bytes");
  base::Result<util::FileId> now = util::StatId(image);
  EXPECT_EQ(now->mode, platform::kIsWindows ? 0666u : 0640u);
  EXPECT_EQ(now->mtimeNs, int64_t{1500000000} * 1000000000);
  EXPECT_FALSE(fs::exists(*k));
  std::optional<KeptEntry> e = Entry(Index(), *k);
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->dropped);
  EXPECT_TRUE(e->restored.Unchanged(*now));
}

TEST_F(CacheStoreTest, FailedPutBackLeavesBothFiles) {
  const std::string image = Image("a.jpg", "original");
  base::Result<std::string> k = cache_.KeepFile(image, KeptKind::kBackup);
  ASSERT_TRUE(k.has_value()) << k.error().text();
  // Something now stands at the image path that a file cannot replace.
  ASSERT_TRUE(fs::remove(image));
  fs::create_directories(image + "/inside");

  EXPECT_TRUE(cache_.PutBackKept(*k, image).has_value());
  EXPECT_TRUE(fs::is_directory(image + "/inside"));
  EXPECT_EQ(ReadFileOrDie(*k), "original");
  std::optional<KeptEntry> e = Entry(Index(), *k);
  ASSERT_TRUE(e.has_value());
  EXPECT_FALSE(e->dropped);
  EXPECT_FALSE(e->restored.valid());
  // Nothing but the kept file and the index is in the backup folder.
  for (const auto& entry : fs::directory_iterator(cache_.BackupFolder())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(IsKeptName(name) || IsIndexName(name)) << name;
  }
}

TEST_F(CacheStoreTest, FailedKeepLeavesNoKeptFileAndNoRecord) {
  base::Result<std::string> k =
      cache_.KeepFile(tmp_.Join("images/missing.jpg"), KeptKind::kBackup);
  EXPECT_FALSE(k.has_value());
  EXPECT_TRUE(Index().entries.empty());
  for (const auto& entry : fs::directory_iterator(cache_.BackupFolder())) {
    EXPECT_TRUE(IsIndexName(entry.path().filename().string())) << entry.path();
  }
}

TEST_F(CacheStoreTest, DropDeletesOnlyKeptFilesAndRecordsIt) {
  const std::string image = Image("a.jpg", "original");
  base::Result<std::string> k = cache_.KeepFile(image, KeptKind::kBackup);
  ASSERT_TRUE(k.has_value()) << k.error().text();
  ASSERT_FALSE(cache_.DropKept(*k).has_value());
  EXPECT_FALSE(fs::exists(*k));
  EXPECT_TRUE(Entry(Index(), *k)->dropped);
  EXPECT_FALSE(cache_.DropKept(*k).has_value());  // already gone: fine

  // A path that is no kept file is refused and left.
  EXPECT_TRUE(cache_.DropKept(image).has_value());
  EXPECT_TRUE(cache_.PutBackKept(image, image + ".copy").has_value());
  EXPECT_EQ(ReadFileOrDie(image), "original");
  EXPECT_FALSE(fs::exists(image + ".copy"));
}

// The run's open index deleted, or moved out of the backup folder: the next
// record starts a new index where readers look.
TEST_F(CacheStoreTest, ADeletedIndexIsStartedAfreshNotWrittenIntoTheVoid) {
  const std::string image = Image("a.jpg", "original");
  bool deletionSeen = true;
  for (const bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "moved away" : "deleted");
    cache_ = CacheStore(tmp_.Join(moved ? "moved" : "deleted"));
    StartNewRunForTesting();
    ASSERT_TRUE(cache_.KeepFile(image, KeptKind::kBackup).has_value());
    for (const auto& entry : fs::directory_iterator(cache_.BackupFolder())) {
      if (!IsIndexName(entry.path().filename().string())) continue;
      if (moved) {
        fs::rename(entry, tmp_.path() / entry.path().filename());
        continue;
      }
      fs::remove(entry);
      // Wine keeps a deleted file that is open under its name, looking like
      // any other, until it is closed.
      std::error_code ec;
      deletionSeen = !fs::exists(entry.path(), ec);
    }
    if (!deletionSeen) continue;
    base::Result<std::string> k = cache_.KeepFile(image, KeptKind::kBackup);
    ASSERT_TRUE(k.has_value()) << k.error().text();
    CacheIndex index = Index();
    ASSERT_EQ(index.entries.size(), 1u);
    EXPECT_EQ(index.entries[0].name, fs::path(*k).filename().string());
  }
  if (!deletionSeen) {
    GTEST_SKIP() << "the deleted case was left out: the system shows a "
                    "deleted index that is still open as if it stood";
  }
}

TEST_F(CacheStoreTest, UsesTheWorkingDirectoryWithoutACacheDir) {
  cache_ = CacheStore("");
  const std::string image = Image("a.jpg", "original");
  const fs::path before = fs::current_path();
  fs::current_path(tmp_.path());
  base::Result<std::string> k = cache_.KeepFile(image, KeptKind::kBackup);
  base::Result<std::string> t = cache_.NewThumbnailPath(image);
  fs::current_path(before);
  ASSERT_TRUE(k.has_value()) << k.error().text();
  ASSERT_TRUE(t.has_value()) << t.error().text();
  EXPECT_EQ(fs::path(*k).parent_path(), "backup");
  EXPECT_EQ(fs::path(*t).parent_path(), "thumbnail");
  EXPECT_TRUE(fs::exists(tmp_.path() / *k));
}

TEST_F(CacheStoreTest, ThumbnailsOfEndedRunsGoOthersStay) {
  const std::string image = Image("a.jpg", "x");
  base::Result<std::string> ended = cache_.NewThumbnailPath(image);
  ASSERT_TRUE(ended.has_value()) << ended.error().text();
  WriteFileOrDie(*ended, "png of an ended run");
  const std::string dir = cache_.ThumbnailFolder();
  // A live run of another process: its marker is locked.
  const std::string liveRun = RunIdFor(1700000000, 42);
  const std::string liveThumb = dir + "/" + ThumbnailName(liveRun, 3);
  WriteFileOrDie(liveThumb, "png of a live run");
  const std::string liveMarker = dir + "/" + RunMarkerName(liveRun);
  WriteFileOrDie(liveMarker, "");
  auto held = platform::File::OpenForUpdate(liveMarker);
  ASSERT_TRUE(held);
  ASSERT_FALSE(held->TryLock());
  // Names of no run (an older scheme's, a user's) are not ours to judge.
  const std::string foreign = dir + "/YWJj";
  WriteFileOrDie(foreign, "older thumbnail");
  const std::string unmarked = dir + "/" + ThumbnailName(RunIdFor(1, 1), 0);
  WriteFileOrDie(unmarked, "no marker");

  StartNewRunForTesting();
  base::Result<std::string> next = cache_.NewThumbnailPath(image);
  ASSERT_TRUE(next.has_value()) << next.error().text();
  held->Close();

  EXPECT_NE(*next, *ended);
  EXPECT_FALSE(fs::exists(*ended));
  EXPECT_TRUE(fs::exists(liveThumb));
  EXPECT_TRUE(fs::exists(liveMarker));
  EXPECT_TRUE(fs::exists(foreign));
  EXPECT_TRUE(fs::exists(unmarked));
  EXPECT_EQ(fs::path(*next).extension(), ".png");
  EXPECT_EQ(fs::path(*next).filename().string().size(), kKeptNameLength + 4);
}

// What a kept file of another service process shows this one: held while
// that run lives (its marker locked) and has neither put the file back nor
// dropped it, under the image's path in any spelling and by the file it
// placed; never this run's own.
TEST_F(CacheStoreTest, OtherLiveRunHoldsWhatItKeptUntilDroppedOrEnded) {
  const std::string a = Image("a.jpg", "original a");
  const std::string b = Image("b.jpg", "original b");
  const std::string elsewhere = Image("elsewhere.jpg", "x");
  // Recorded under another spelling than the canonical one asked about.
  base::Result<std::string> keptA =
      cache_.KeepFile(tmp_.Join("images//./a.jpg"), KeptKind::kBackup);
  base::Result<std::string> keptB = cache_.KeepFile(b, KeptKind::kBackup);
  ASSERT_TRUE(keptA && keptB);
  // This run's own records never count.
  EXPECT_EQ(cache_.OtherLiveRunHolding({a, b}).value_or("?"), "");
  const std::string run =
      fs::path(*keptA).filename().string().substr(0, kRunIdLength);
  EXPECT_TRUE(cache_.RunIsLive(run));
  // b's result, placed and then moved to another name.
  WriteFileOrDie(b + ".out", "result b");
  fs::rename(b + ".out", b);
  ASSERT_FALSE(cache_.RecordPlaced(*keptB, *util::StatId(b)));
  fs::rename(b, tmp_.Join("images/moved.jpg"));

  // The run ends in this process's store; a file of the test holds its
  // marker, as the other process would.
  StartNewRunForTesting();
  EXPECT_FALSE(cache_.RunIsLive(run));
  auto marker = platform::File::OpenForUpdate(
      (fs::path(cache_.ThumbnailFolder()) / RunMarkerName(run)).string());
  ASSERT_TRUE(marker);
  ASSERT_FALSE(marker->TryLock());
  EXPECT_TRUE(cache_.RunIsLive(run));

  const struct {
    std::vector<std::string> paths;
    bool held;
  } cases[] = {
      {{a}, true},
      {{elsewhere, tmp_.Join("images/moved.jpg")}, true},  // what it placed
      {{elsewhere}, false},
      {{tmp_.Join("images/none.jpg")}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.paths));
    base::Result<std::string> holder = cache_.OtherLiveRunHolding(c.paths);
    ASSERT_TRUE(holder) << holder.error().text();
    EXPECT_EQ(*holder, c.held ? run : "");
  }
  // Dropped (a failed run's backup): nothing is held any more.
  ASSERT_FALSE(cache_.DropKept(*keptA));
  EXPECT_EQ(cache_.OtherLiveRunHolding({a}).value_or("?"), "");
  // Ended: nothing of it is held.
  marker->Close();
  EXPECT_FALSE(cache_.RunIsLive(run));
  EXPECT_EQ(
      cache_.OtherLiveRunHolding({tmp_.Join("images/moved.jpg")}).value_or("?"),
      "");
}

// Only an ended run's latest placed record, over a kept file still there and
// neither put back nor dropped, proves the file at a path is the service's.
TEST_F(CacheStoreTest, PlacedRecordProvesOnlyAnEndedRunsUnchangedResult) {
  enum class Then { kNothing, kRewrite, kPutBack, kDrop, kDeleteKept };
  struct Case {
    const char* name;
    bool spelledOtherwise;  // kept under a non-canonical spelling
    Then then;
    bool endRun;
    bool holdMarker;  // the run goes on in "another process"
    bool askOtherPath;
    bool proves;
  };
  const Case cases[] = {
      {"ended run, unchanged", false, Then::kNothing, true, false, false, true},
      {"kept under another spelling", true, Then::kNothing, true, false, false,
       true},
      {"this run's own record", false, Then::kNothing, false, false, false,
       false},
      {"another live run's", false, Then::kNothing, true, true, false, false},
      {"rewritten by another program", false, Then::kRewrite, true, false,
       false, false},
      {"put back", false, Then::kPutBack, true, false, false, false},
      {"dropped", false, Then::kDrop, true, false, false, false},
      {"kept file deleted by hand", false, Then::kDeleteKept, true, false,
       false, false},
      {"another path", false, Then::kNothing, true, false, true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartNewRunForTesting();
    const std::string name = "p" + std::to_string(n++) + ".jpg";
    const std::string x = Image(name, "somebody's photo");
    base::Result<std::string> kept =
        cache_.KeepFile(c.spelledOtherwise ? tmp_.Join("images//./" + name) : x,
                        KeptKind::kReplaced);
    ASSERT_TRUE(kept);
    WriteFileOrDie(x + ".out", "our result");
    fs::rename(x + ".out", x);
    base::Result<util::FileId> placed = util::StatId(x);
    ASSERT_TRUE(placed);
    ASSERT_FALSE(cache_.RecordPlaced(*kept, *placed));
    const std::string run =
        fs::path(*kept).filename().string().substr(0, kRunIdLength);
    switch (c.then) {
      case Then::kNothing:
        break;
      case Then::kRewrite:
        WriteFileOrDie(x, "their edit of our result");
        break;
      case Then::kPutBack:
        ASSERT_FALSE(cache_.PutBackKept(*kept, x));
        break;
      case Then::kDrop:
        ASSERT_FALSE(cache_.DropKept(*kept));
        break;
      case Then::kDeleteKept:
        fs::remove(*kept);
        break;
    }
    if (c.endRun) StartNewRunForTesting();
    std::optional<platform::File> marker;
    if (c.holdMarker) {
      auto f = platform::File::OpenForUpdate(
          (fs::path(cache_.ThumbnailFolder()) / RunMarkerName(run)).string());
      ASSERT_TRUE(f);
      ASSERT_FALSE(f->TryLock());
      marker = std::move(*f);
    }
    // The put-back case asks about the result's identity, no longer there.
    util::FileId now = *placed;
    if (c.then == Then::kRewrite) now = *util::StatId(x);
    const std::string asked =
        c.askOtherPath ? Image("other" + name, "our result") : x;
    base::Result<std::string> proof = cache_.KeptPathProvingPlaced(asked, now);
    ASSERT_TRUE(proof) << proof.error().text();
    EXPECT_EQ(*proof, c.proves ? *kept : "");
  }
}

TEST_F(CacheStoreTest, KeepFileConcurrent) {
  constexpr int kThreads = 4;
  constexpr int kEach = 15;
  std::vector<std::string> images;
  for (int t = 0; t < kThreads; ++t) {
    images.push_back(
        Image("t" + std::to_string(t) + ".jpg", "image " + std::to_string(t)));
  }
  std::vector<std::vector<std::string>> kept(kThreads);
  std::vector<std::string> thumbs[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        base::Result<std::string> k =
            cache_.KeepFile(images[t], KeptKind::kBackup);
        if (k) kept[t].push_back(*k);
        if (base::Result<std::string> p = cache_.NewThumbnailPath(images[t])) {
          thumbs[t].push_back(*p);
        }
        if (k && i % 3 == 0) cache_.RecordPlaced(*k, util::FileId{.size = 1});
      }
    });
  }
  for (std::thread& t : threads) t.join();

  std::set<std::string> names;
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(kept[t].size(), size_t{kEach});
    ASSERT_EQ(thumbs[t].size(), size_t{kEach});
    for (const std::string& k : kept[t]) {
      EXPECT_TRUE(names.insert(k).second);
      EXPECT_EQ(ReadFileOrDie(k), "image " + std::to_string(t));
    }
    for (const std::string& p : thumbs[t]) EXPECT_TRUE(names.insert(p).second);
  }
  CacheIndex index = Index();
  ASSERT_EQ(index.entries.size(), size_t{kThreads * kEach});
  for (int t = 0; t < kThreads; ++t) {
    for (size_t i = 0; i < kept[t].size(); ++i) {
      std::optional<KeptEntry> e = Entry(index, kept[t][i]);
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->imagePath, images[t]);
      EXPECT_EQ(e->placed.valid(), i % 3 == 0);
    }
  }
}

// Keeps started from several threads at once, more than the store has
// threads for them, and some of images that are not there: each future
// gives a whole kept copy of its own image, recorded, or an error that
// leaves no kept file behind.
TEST_F(CacheStoreTest, StartKeepFileConcurrent) {
  constexpr int kThreads = 4;
  constexpr int kEach = 6;  // 24 in flight: more than the store's threads
  std::vector<std::string> images;
  for (int t = 0; t < kThreads; ++t) {
    images.push_back(Image("s" + std::to_string(t) + ".png",
                           std::string(5000 + t, static_cast<char>('a' + t))));
  }
  const std::string missing = tmp_.Join("images/missing.png");
  std::vector<std::vector<base::Result<std::string>>> kept(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::future<base::Result<std::string>>> started;
      for (int i = 0; i < kEach; ++i) {
        started.push_back(cache_.StartKeepFile(
            i == kEach - 1 ? missing : images[t], KeptKind::kBackup));
      }
      for (auto& f : started) kept[t].push_back(f.get());
    });
  }
  for (std::thread& t : threads) t.join();

  CacheIndex index = Index();
  std::set<std::string> names;
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(kept[t].size(), size_t{kEach});
    for (int i = 0; i < kEach; ++i) {
      const base::Result<std::string>& k = kept[t][i];
      if (i == kEach - 1) {
        EXPECT_FALSE(k.has_value());
        continue;
      }
      ASSERT_TRUE(k.has_value()) << k.error().text();
      EXPECT_TRUE(names.insert(*k).second) << *k;
      EXPECT_EQ(ReadFileOrDie(*k), ReadFileOrDie(images[t]));
      std::optional<KeptEntry> e = Entry(index, *k);
      ASSERT_TRUE(e.has_value()) << *k;
      EXPECT_EQ(e->imagePath, images[t]);
    }
  }
  EXPECT_EQ(index.entries.size(), names.size());
  size_t keptFiles = 0;
  for (const auto& entry : fs::directory_iterator(cache_.BackupFolder())) {
    if (IsKeptName(entry.path().filename().string())) ++keptFiles;
  }
  EXPECT_EQ(keptFiles, names.size());
}

}  // namespace
}  // namespace task
