#include "base/detached.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace base {
namespace {

// Many short threads started from several threads at once, as compressions
// start and end: each runs once, and none is lost or run twice.
TEST(RunDetachedConcurrentTest, EveryFunctionRunsOnceFromManyStarters) {
  constexpr int kStarters = 4;
  constexpr int kEach = 500;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> runs(kStarters * kEach, 0);
  int done = 0;
  std::vector<std::thread> starters;
  for (int s = 0; s < kStarters; ++s) {
    starters.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) {
        const int slot = s * kEach + i;
        RunDetached([&, slot] {
          std::lock_guard<std::mutex> l(mu);
          ++runs[slot];
          ++done;
          cv.notify_all();
        });
      }
    });
  }
  for (std::thread& t : starters) t.join();
  std::unique_lock<std::mutex> l(mu);
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(60),
                          [&] { return done == kStarters * kEach; }));
  for (size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i], 1) << i;
}

}  // namespace
}  // namespace base
