// Kills a process that compresses images in place (Compress of a task, with
// a backup) at random instants, and checks after each kill that every image
// is at its path, either exactly as it was or exactly the whole result, and
// that its backup, where the index names one that stands, is the original.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <thread>

#include "platform/path_rules.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "platform/test_support.h"
#include "task/cache_index.h"
#include "task/task_image.h"
#include "testing/test_jpeg.h"
#include "testing/test_util.h"

namespace task {
namespace {

namespace fs = std::filesystem;
using testing_util::ReadFileOrDie;
using testing_util::ScopedTempDir;
using testing_util::TestDataPath;
using testing_util::WriteFileOrDie;

// Kills to make, and the time they may take together (a run under Wine
// takes seconds); at least kMinKills are made whatever they take.
constexpr int kKills = 25;
constexpr int kMinKills = 8;
constexpr auto kKillTime = std::chrono::seconds(60);

using platform::test_support::ChildProcess;

// Starts the driver on images with the programs of bin, its output into
// `log`.
std::unique_ptr<ChildProcess> StartDriver(
    const std::string& bin, const std::string& cache,
    const std::vector<std::string>& images, const std::string& log) {
  std::vector<std::string> args = {bin, cache};
  args.insert(args.end(), images.begin(), images.end());
  return std::make_unique<ChildProcess>(
      KILL_DRIVER_PATH, args, log, log,
      std::vector<platform::test_support::EnvironmentChange>{},
      platform::test_support::ChildConsole::kNone);
}

// The programs still running from bin, after waiting up to five seconds for
// them to end.
std::vector<std::string> StillRunning(const std::string& bin) {
  std::vector<std::string> running;
  for (int i = 0; i < 100; ++i) {
    running = platform::test_support::ProgramsRunningFrom(bin);
    if (running.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return running;
}

TEST(PipelineKillTest, InPlaceCompressionsSurviveSigkill) {
  ScopedTempDir tmp;
  // The programs run from a folder of the test's own, so that one still
  // running after a kill is told from other tests' runs.
  const std::string bin = tmp.Join("bin");
  fs::create_directories(platform::ToFsPath(bin));
  for (const char* p :
       {"cjpeg-mod", "pngquant-mod", "advpng", "advdef", "gifsicle"}) {
    const std::string name = p + std::string(platform::ExecutableSuffix());
    const std::string program = platform::JoinPath(TOOL_BIN_DIR, name);
    if (!fs::exists(platform::ToFsPath(program))) {
      GTEST_SKIP() << "codec program " << p << " not built";
    }
    fs::copy_file(platform::ToFsPath(program),
                  platform::ToFsPath(platform::JoinPath(bin, name)));
  }
  std::map<std::string, std::string> originals;
  for (const char* f : {"photo.jpg", "palette.png", "chart.png", "still.gif"}) {
    originals[f] = ReadFileOrDie(TestDataPath(std::string("pipeline/") + f));
  }
  // A larger photo, so that kills land inside codec runs too.
  originals["generated.jpg"] = testing_util::EncodeTestJpeg(1600, 1200, 3, 95);

  auto fill = [&](const fs::path& dir) {
    fs::create_directories(dir);
    std::vector<std::string> paths;
    for (const auto& [name, bytes] : originals) {
      paths.push_back((dir / name).string());
      WriteFileOrDie(paths.back(), bytes);
    }
    return paths;
  };

  // A whole run gives the results (the programs are deterministic) and the
  // length of a run.
  std::map<std::string, std::string> results;
  fs::path images = tmp.path() / "images";
  std::string cache = tmp.Join("cache");
  auto paths = fill(images);
  auto start = std::chrono::steady_clock::now();
  auto whole = StartDriver(bin, cache, paths, tmp.Join("driver.log"));
  ASSERT_TRUE(whole->started());
  const int status = whole->Wait();
  auto runTime = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(status, 0) << ReadFileOrDie(tmp.Join("driver.log"));
  for (const auto& [name, bytes] : originals) {
    results[name] = ReadFileOrDie((images / name).string());
  }
  auto runUs =
      std::chrono::duration_cast<std::chrono::microseconds>(runTime).count();

  std::mt19937 rng(std::random_device{}());
  int changed = 0;
  int kills = 0;
  const auto killsStart = std::chrono::steady_clock::now();
  for (int kill = 0; kill < kKills; ++kill) {
    if (kill >= kMinKills &&
        std::chrono::steady_clock::now() - killsStart > kKillTime) {
      break;
    }
    ++kills;
    SCOPED_TRACE("kill " + std::to_string(kill));
    // Fresh folders each round: a codec program of the killed driver may
    // still be writing its temporary output in the last ones.
    images = tmp.path() / ("images" + std::to_string(kill));
    cache = tmp.Join("cache" + std::to_string(kill));
    paths = fill(images);
    auto driver = StartDriver(bin, cache, paths, tmp.Join("driver.log"));
    ASSERT_TRUE(driver->started());
    std::this_thread::sleep_for(std::chrono::microseconds(
        std::uniform_int_distribution<int64_t>(0, runUs)(rng)));
    driver->Kill();
    if (platform::kIsWindows) {
      // The programs end with the service that started them, however it
      // ends (its job); on POSIX a started program runs to its end.
      EXPECT_THAT(StillRunning(bin), ::testing::IsEmpty());
    }
    base::Result<CacheIndex> index = ReadCacheIndex(cache + "/backup");
    ASSERT_TRUE(index.has_value()) << index.error().text();
    for (const std::string& p : index->problems) ADD_FAILURE() << p;
    for (const auto& [name, bytes] : originals) {
      std::string path = (images / name).string();
      ASSERT_TRUE(fs::is_regular_file(path)) << name << " is gone";
      std::string now = ReadFileOrDie(path);
      if (now != bytes) {
        ASSERT_EQ(now, results[name]) << name << " is neither old nor new";
        ++changed;
      }
      // The backup is the one the index names for this image, where it
      // stands; a copy the kill caught before its record does not count.
      std::string backup;
      for (const KeptEntry& e : index->entries) {
        if (e.imagePath != path || e.kind != KeptKind::kBackup) continue;
        std::string kept = cache + "/backup/" + e.name;
        if (fs::exists(kept)) backup = kept;
      }
      if (!backup.empty()) {
        EXPECT_EQ(ReadFileOrDie(backup), bytes) << name << " backup";
      } else {
        EXPECT_EQ(now, bytes) << name << " changed without a backup";
      }
    }
  }
  std::printf("%d kills over a %lld us run; %d images seen replaced\n", kills,
              static_cast<long long>(runUs), changed);
}

}  // namespace
}  // namespace task
