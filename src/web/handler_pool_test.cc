#include "web/handler_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace web {
namespace {

// Waits up to 5 s for `done()`; a liveness check, not a speed check.
template <typename Pred>
bool EventuallyTrue(Pred done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

TEST(HandlerPoolConcurrentTest, BlockedTasksNeverHoldUpOthers) {
  HandlerPool pool(/*keep=*/1, std::chrono::milliseconds(50));
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> blocked{0};
  // More blocking tasks than any fixed pool would have threads for.
  constexpr int kBlocked = 20;
  for (int i = 0; i < kBlocked; ++i) {
    pool.Run([&] {
      ++blocked;
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return release; });
    });
  }
  std::atomic<bool> ran{false};
  pool.Run([&] { ran = true; });
  EXPECT_TRUE(EventuallyTrue([&] { return ran.load(); }));
  EXPECT_TRUE(EventuallyTrue([&] { return blocked.load() == kBlocked; }));
  EXPECT_GE(pool.threads(), static_cast<size_t>(kBlocked));
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  // Idle threads end, down to the one kept.
  EXPECT_TRUE(EventuallyTrue([&] { return pool.threads() == 1; }))
      << pool.threads();
  // The kept thread still serves.
  std::atomic<int> later{0};
  for (int i = 0; i < 100; ++i) pool.Run([&] { ++later; });
  pool.Join();
  EXPECT_EQ(later.load(), 100);
  EXPECT_EQ(pool.threads(), 0u);
}

}  // namespace
}  // namespace web
