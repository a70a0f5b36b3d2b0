// Kills a process that keeps copies of images at random instants, and checks
// after each kill that the index reads without a damaged record, that every
// kept file it lists is a whole copy of its image (or, for the one the kill
// caught being dropped, gone), and that no kept file of an earlier run was
// touched by a later one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "platform/files.h"
#include "platform/path_rules.h"
#include "platform/platform.h"
#include "platform/test_support.h"
#include "task/cache_compact.h"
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

constexpr int kKills = 20;

using platform::test_support::ChildProcess;

std::unique_ptr<ChildProcess> StartDriver(
    const std::string& cache, const std::vector<std::string>& images,
    const std::string& log, bool compact = false) {
  std::vector<std::string> args = {cache};
  if (compact) args.insert(args.begin(), "-compact");
  args.insert(args.end(), images.begin(), images.end());
  return std::make_unique<ChildProcess>(
      KILL_DRIVER_PATH, args, log, log,
      std::vector<platform::test_support::EnvironmentChange>{},
      platform::test_support::ChildConsole::kNone);
}

TEST(CacheStoreKillTest, IndexAndKeptFilesSurviveSigkill) {
  ScopedTempDir tmp;
  const std::string cache = tmp.Join("cache");
  // One image path long enough that its record spans more than a page, so
  // that a kill can land inside the write of one record. Its folders' names
  // are 200 bytes that are not UTF-8, or on Windows, whose names are UTF-16,
  // 100 two-byte characters.
  auto element = [](int i) {
    std::string name;
    for (int k = 0; k < 200; ++k) {
      if (!platform::kIsWindows) {
        name += static_cast<char>(0x80 + (k + i) % 128);
      } else if (k % 2 == 0) {
        const int c = 0xa0 + (k + i) % 96;
        name += static_cast<char>(0xc0 | (c >> 6));
        name += static_cast<char>(0x80 | (c & 0x3f));
      }
    }
    return name;
  };
  std::string deep = tmp.Join("images");
  ASSERT_FALSE(platform::MakeFolder(deep));
  for (int i = 0; i < 8; ++i) {
    deep = platform::JoinPath(deep, element(i));
    ASSERT_FALSE(platform::MakeFolder(deep));
  }
  // A line feed in a name, where names may hold one.
  std::map<std::string, std::string> images = {
      {tmp.Join("images/a.jpg"), std::string(20000, 'a')},
      {tmp.Join(platform::kIsWindows ? "images/line%0Afeed.jpg"
                                     : "images/line\nfeed.jpg"),
       "small"},
      {platform::JoinPath(deep, "long.jpg"), std::string(5000, 'l')},
  };
  std::vector<std::string> paths;
  for (const auto& [path, bytes] : images) {
    WriteFileOrDie(path, bytes);
    paths.push_back(path);
  }

  std::mt19937 random(12345);
  std::map<std::string, std::string> earlier;  // kept name -> its image
  std::set<std::string> vanished;
  size_t listed = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    auto driver = StartDriver(cache, paths, tmp.Join("driver.log"));
    ASSERT_TRUE(driver->started());
    std::this_thread::sleep_for(std::chrono::microseconds(
        std::uniform_int_distribution<int>(5000, 400000)(random)));
    ASSERT_TRUE(driver->Kill()) << "the driver ended on its own: "
                                << ReadFileOrDie(tmp.Join("driver.log"));

    base::Result<CacheIndex> index = ReadCacheIndex(cache + "/backup");
    ASSERT_TRUE(index.has_value()) << index.error().text();
    for (const std::string& p : index->problems) ADD_FAILURE() << p;
    int vanishedNow = 0;
    for (const KeptEntry& e : index->entries) {
      auto image = images.find(e.imagePath);
      ASSERT_NE(image, images.end()) << e.name;
      const std::string kept = cache + "/backup/" + e.name;
      if (e.dropped) {
        EXPECT_FALSE(fs::exists(kept)) << e.name;
        continue;
      }
      if (!fs::exists(kept)) {
        // Killed between deleting a dropped file and recording that: only
        // a file of the run just killed, and at most one.
        EXPECT_FALSE(earlier.contains(e.name)) << e.name;
        if (vanished.insert(e.name).second) ++vanishedNow;
        continue;
      }
      EXPECT_EQ(ReadFileOrDie(kept), image->second) << e.name;
      EXPECT_TRUE(e.source.valid()) << e.name;
      earlier.emplace(e.name, e.imagePath);
    }
    EXPECT_LE(vanishedNow, 1);
    listed = index->entries.size();
    // Kept files of earlier runs are all still there, whole.
    for (const auto& [name, path] : earlier) {
      EXPECT_EQ(ReadFileOrDie(cache + "/backup/" + name), images[path]) << name;
    }
  }
  EXPECT_GT(listed, 0u);
}

// The record lines of an index file (its header left out), or nothing for a
// file that is not there.
std::optional<std::vector<std::string>> RecordLines(const std::string& path) {
  if (!fs::exists(path)) return std::nullopt;
  std::vector<std::string> lines;
  const std::string bytes = ReadFileOrDie(path);
  size_t start = bytes.find('\n');
  if (start == std::string::npos) return lines;
  for (size_t end; (end = bytes.find('\n', start + 1)) != std::string::npos;
       start = end) {
    lines.push_back(bytes.substr(start + 1, end - start - 1));
  }
  return lines;
}

// Both the same file, or both not recorded.
bool SameRecordedId(const util::FileId& a, const util::FileId& b) {
  return a.valid() ? a.Unchanged(b) : !b.valid();
}

// Each driver compacts the index of the runs killed before it, at its start
// and after every round (having dropped an earlier run's kept file), and is
// killed at a random instant. After each kill every index file of an earlier
// run is its old self or a compacted one: its lines in order, less only
// records of kept files that are gone; and every kept file recorded before
// is recorded as before.
TEST(CacheStoreKillTest, CompactionLosesNoRecordOfAKeptFile) {
  ScopedTempDir tmp;
  const std::string cache = tmp.Join("cache");
  const std::string backup = cache + "/backup";
  std::vector<std::string> paths;
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) {
    paths.push_back(tmp.Join(name));
    WriteFileOrDie(paths.back(), std::string(3000, name[0]));
  }
  std::mt19937 random(54321);
  std::map<std::string, std::vector<std::string>> files;  // before the kill
  std::map<std::string, KeptEntry> recorded;  // present kept files, by name
  int compactedFiles = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    auto driver = StartDriver(cache, paths, tmp.Join("driver.log"), true);
    ASSERT_TRUE(driver->started());
    std::this_thread::sleep_for(std::chrono::microseconds(
        std::uniform_int_distribution<int>(5000, 400000)(random)));
    ASSERT_TRUE(driver->Kill()) << "the driver ended on its own: "
                                << ReadFileOrDie(tmp.Join("driver.log"));

    base::Result<CacheIndex> index = ReadCacheIndex(backup);
    ASSERT_TRUE(index.has_value()) << index.error().text();
    for (const std::string& p : index->problems) ADD_FAILURE() << p;
    std::map<std::string, const KeptEntry*> byName;
    for (const KeptEntry& e : index->entries) byName[e.name] = &e;
    for (const auto& [name, was] : recorded) {
      SCOPED_TRACE(name);
      if (!fs::exists(platform::JoinPath(backup, name))) continue;
      auto now = byName.find(name);
      ASSERT_NE(now, byName.end()) << "the record of a kept file is lost";
      EXPECT_EQ(now->second->imagePath, was.imagePath);
      EXPECT_TRUE(SameRecordedId(now->second->source, was.source));
      EXPECT_TRUE(SameRecordedId(now->second->placed, was.placed));
    }
    for (const auto& [name, lines] : files) {
      SCOPED_TRACE(name);
      std::optional<std::vector<std::string>> now =
          RecordLines(platform::JoinPath(backup, name));
      if (!now) {
        ++compactedFiles;
        continue;
      }
      // The old lines in order, some left out: a subsequence.
      size_t at = 0;
      for (const std::string& line : *now) {
        while (at < lines.size() && lines[at] != line) ++at;
        ASSERT_LT(at, lines.size()) << "a line that was not there: " << line;
        ++at;
      }
      if (now->size() < lines.size()) ++compactedFiles;
    }
    files.clear();
    for (const auto& entry : fs::directory_iterator(backup)) {
      const std::string name = entry.path().filename().string();
      if (IsIndexName(name)) files[name] = *RecordLines(entry.path().string());
    }
    recorded.clear();
    for (const KeptEntry& e : index->entries) {
      if (fs::exists(platform::JoinPath(backup, e.name))) {
        recorded.emplace(e.name, e);
      }
    }
  }
  EXPECT_GT(compactedFiles, 0);
  // With every run ended, one more compaction leaves only records of kept
  // files that are there.
  base::Result<Compaction> done = CompactCacheIndex(CacheStore(cache));
  ASSERT_TRUE(done.has_value()) << done.error().text();
  EXPECT_THAT(done->failures, ::testing::IsEmpty());
  base::Result<CacheIndex> index = ReadCacheIndex(backup);
  ASSERT_TRUE(index.has_value());
  EXPECT_THAT(index->problems, ::testing::IsEmpty());
  for (const KeptEntry& e : index->entries) {
    EXPECT_TRUE(fs::exists(platform::JoinPath(backup, e.name))) << e.name;
  }
  for (const auto& entry : fs::directory_iterator(backup)) {
    const std::string name = entry.path().filename().string();
    if (!IsIndexName(name)) continue;
    const std::vector<std::string> lines = *RecordLines(entry.path().string());
    for (const std::string& line : lines) {
      std::optional<IndexRecord> r = ParseIndexRecord(line);
      ASSERT_TRUE(r.has_value()) << line;
      EXPECT_TRUE(fs::exists(platform::JoinPath(backup, r->name))) << line;
    }
  }
}

}  // namespace
}  // namespace task
