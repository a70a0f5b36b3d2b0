#include "base/detached.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace base {
namespace {

class Reaper {
 public:
  void Run(std::function<void()> fn) {
    std::lock_guard<std::mutex> l(mu_);
    if (!reaper_.joinable()) reaper_ = std::thread([this] { Loop(); });
    const uint64_t key = next_++;
    // Made under the lock, so the thread is in running_ before it can say
    // it has finished.
    running_.emplace(key, std::thread([this, key, fn = std::move(fn)] {
                       fn();
                       std::lock_guard<std::mutex> l(mu_);
                       finished_.push_back(key);
                       cv_.notify_one();
                     }));
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      cv_.wait(l, [this] { return !finished_.empty(); });
      const uint64_t key = finished_.front();
      finished_.pop_front();
      auto it = running_.find(key);
      std::thread done = std::move(it->second);
      running_.erase(it);
      l.unlock();
      done.join();  // fn has returned: this waits only for the exit itself
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ = 0;                        // guarded by mu_
  std::map<uint64_t, std::thread> running_;  // guarded by mu_
  std::deque<uint64_t> finished_;            // guarded by mu_
  std::thread reaper_;                       // guarded by mu_
};

}  // namespace

void RunDetached(std::function<void()> fn) {
  // Never destroyed: its threads may outlive every static object.
  static Reaper* const reaper = new Reaper;
  reaper->Run(std::move(fn));
}

}  // namespace base
