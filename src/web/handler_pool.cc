#include "web/handler_pool.h"

#include <exception>
#include <string>
#include <system_error>
#include <thread>

#include "base/log.h"

namespace web {

HandlerPool::HandlerPool(size_t keep, std::chrono::milliseconds idle_exit)
    : keep_(keep), idle_exit_(idle_exit) {}

HandlerPool::~HandlerPool() { Join(); }

void HandlerPool::Run(std::function<void()> task) {
  std::unique_lock<std::mutex> lock(mu_);
  tasks_.push_back(std::move(task));
  if (idle_ >= tasks_.size()) {
    work_.notify_one();
    return;
  }
  ++threads_;
  lock.unlock();
  try {
    std::thread(&HandlerPool::Loop, this).detach();
  } catch (const std::system_error& e) {
    // No thread now (the process is at its limit): the task stays queued
    // for the next thread that finishes what it is doing.
    base::log::Error("cannot start a request thread", {{"error", e.what()}});
    lock.lock();
    --threads_;
    ended_.notify_all();
  }
}

void HandlerPool::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    if (tasks_.empty()) {
      if (joining_) break;
      ++idle_;
      const bool woken = work_.wait_for(
          lock, idle_exit_, [this] { return !tasks_.empty() || joining_; });
      --idle_;
      if (!woken && threads_ > keep_) break;
      continue;
    }
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // what it holds goes before the pool learns it is done
    lock.lock();
  }
  --threads_;
  // Notified under the lock: Join cannot return, and the pool cannot be
  // destroyed, before this thread has let go of it.
  ended_.notify_all();
}

void HandlerPool::Join() {
  std::deque<std::function<void()>> left;
  {
    std::unique_lock<std::mutex> lock(mu_);
    joining_ = true;
    work_.notify_all();
    ended_.wait(lock, [this] { return threads_ == 0; });
    // Only when no thread could ever be started: dropped unrun.
    left.swap(tasks_);
  }
}

size_t HandlerPool::threads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return threads_;
}

size_t HandlerPool::busy() const {
  std::lock_guard<std::mutex> lock(mu_);
  return threads_ - idle_;
}

}  // namespace web
