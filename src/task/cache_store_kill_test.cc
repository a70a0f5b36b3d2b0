// Kills a process that keeps copies of images at random instants, and checks
// after each kill that the index reads without a damaged record, that every
// kept file it lists is a whole copy of its image (or, for the one the kill
// caught being dropped, gone), and that no kept file of an earlier run was
// touched by a later one.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include "platform/files.h"
#include "platform/path_rules.h"
#include "platform/platform.h"
#include "platform/test_support.h"
#include "task/cache_index.h"
#include "task/cache_names.h"
#include "testing/test_util.h"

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
    const std::string& log) {
  std::vector<std::string> args = {cache};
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

}  // namespace
}  // namespace task
