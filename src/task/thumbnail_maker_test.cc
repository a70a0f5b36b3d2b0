#include "task/thumbnail_maker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace task {
namespace {

// At most `slots` generations at once, one per key: a second request for a
// key waits for the first's result.
TEST(ThumbnailMakerTest, ConcurrentBoundedAndOncePerKey) {
  ThumbnailMaker maker(2);
  std::atomic<int> running{0}, made{0};
  std::atomic<bool> go{false};
  auto make = [&](int key) {
    return [&, key]() -> base::Result<std::string> {
      ++running;
      ++made;
      while (!go) std::this_thread::yield();
      --running;
      return "thumb " + std::to_string(key);
    };
  };
  std::vector<std::thread> threads;
  std::vector<std::string> got(8);
  int keys[8] = {1, 2, 3, 4, 1, 1, 2, 5};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto r = maker.Make(
          reinterpret_cast<const void*>(static_cast<uintptr_t>(keys[i])),
          make(keys[i]));
      got[i] = r.value_or("failed");
    });
  }
  while (running < 2) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(running, 2);  // the other generations wait for a slot
  go = true;
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(got[i], "thumb " + std::to_string(keys[i]));
  }
  EXPECT_LE(maker.PeakForTesting(), 2);
  EXPECT_GE(made, 5);
  EXPECT_LE(made, 8);
}

}  // namespace
}  // namespace task
