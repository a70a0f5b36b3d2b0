// The threads that serve requests: a task runs on an idle thread of the
// pool, or on a new one when none is idle. Handlers may block for as long
// as they need (a stream runs until its client leaves), so the pool never
// makes a task wait for another; it only saves starting a thread per
// request while requests keep coming. A thread that has had nothing to do
// for `idle_exit` ends, down to `keep` threads: a quiet service holds no
// thread for calls that have ended.
//
// Thread safety: Run may be called from any thread. Join is called once,
// by the owner, after the last Run.
#ifndef WEB_HANDLER_POOL_H_
#define WEB_HANDLER_POOL_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace web {

class HandlerPool {
 public:
  explicit HandlerPool(size_t keep = 0, std::chrono::milliseconds idle_exit =
                                            std::chrono::seconds(1));
  ~HandlerPool();  // Join()
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Runs `task` on a pool thread soon. A task must not throw. If no thread
  // can be started, the task waits for the next thread that is free.
  void Run(std::function<void()> task);

  // Waits until every task has run and every thread has ended. Tasks that
  // found no thread at all are destroyed unrun.
  void Join();

  // Threads alive now, and of those the ones running a task (for tests
  // and benchmarks).
  size_t threads() const;
  size_t busy() const;

 private:
  void Loop();

  const size_t keep_;
  const std::chrono::milliseconds idle_exit_;
  mutable std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable ended_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  size_t threads_ = 0;                       // guarded by mu_
  size_t idle_ = 0;                          // guarded by mu_
  bool joining_ = false;                     // guarded by mu_
};

}  // namespace web

#endif  // WEB_HANDLER_POOL_H_
