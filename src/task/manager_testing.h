// Test helpers for the manager and worker tests: a look into the manager's
// queue, an event recorder for the three callbacks, and a gate that holds
// fake compressions until a test opens it.
#ifndef TASK_MANAGER_TESTING_H_
#define TASK_MANAGER_TESTING_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "task/manager.h"

namespace task {

class ManagerTestPeer {
 public:
  static int QueueLength(taskManager& m) { return m.waitingQueue_->Length(); }
  // Runs the task was handed to that are neither checked in nor withdrawn.
  static int HandedOut(taskManager& m, const TaskImagePtr& ti) {
    return m.waitingQueue_->HandedOut(ti);
  }
};

// The three events as functions, for a test that acts on one of them; an
// empty function does nothing.
class CallbackEvents : public CompressEvents {
 public:
  std::function<void(const TaskImagePtr&)> start, success;
  std::function<void(const TaskImagePtr&, const base::Error&)> failed;

  void OnCompressStart(const TaskImagePtr& ti) override {
    if (start) start(ti);
  }
  void OnCompressSuccess(const TaskImagePtr& ti) override {
    if (success) success(ti);
  }
  void OnCompressFailed(const TaskImagePtr& ti, const base::Error& e) override {
    if (failed) failed(ti, e);
  }
};

// Records "start <path>", "ok <path>" and "fail <path> <error>" from the
// manager's events, in the order they were reported.
class EventRecorder : public CompressEvents {
 public:
  void Install(taskManager& m) { m.SetEvents(*this); }

  void OnCompressStart(const TaskImagePtr& ti) override {
    Add("start " + ti->Path);
  }
  void OnCompressSuccess(const TaskImagePtr& ti) override {
    Add("ok " + ti->Path);
  }
  void OnCompressFailed(const TaskImagePtr& ti, const base::Error& e) override {
    Add("fail " + ti->Path + " " + e.text(), &e);
  }

  // Waits (at most 20 s) until pred(events) holds; false on timeout.
  template <typename Pred>
  bool WaitUntil(Pred pred) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(20),
                        [&] { return pred(events_); });
  }
  // Waits until n ok/fail events arrived.
  bool WaitForEnds(size_t n) {
    return WaitUntil([n](const std::vector<std::string>& ev) {
      size_t ends = 0;
      for (const auto& e : ev) ends += e.rfind("start ", 0) != 0;
      return ends >= n;
    });
  }

  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> l(mu_);
    return events_;
  }
  std::vector<base::Error> Errors() {
    std::lock_guard<std::mutex> l(mu_);
    return errors_;
  }

 private:
  void Add(std::string e, const base::Error* err = nullptr) {
    {
      std::lock_guard<std::mutex> l(mu_);
      events_.push_back(std::move(e));
      if (err != nullptr) errors_.push_back(*err);
    }
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::vector<base::Error> errors_;
};

// Closed until Open; Wait blocks while closed.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard<std::mutex> l(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [this] { return open_; });
  }

  // Opens the gate when it goes out of scope, so that a failed assertion
  // does not leave a run waiting while its manager waits for it.
  struct OpenAtExit {
    Gate& gate;
    ~OpenAtExit() { gate.Open(); }
  };

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace task

#endif  // TASK_MANAGER_TESTING_H_
