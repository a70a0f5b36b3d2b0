#include "task/worker.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "base/detached.h"
#include "base/log.h"
#include "platform/memory.h"
#include "platform/platform.h"
#include "task/cache_store.h"
#include "task/errors.h"

namespace task {

int DefaultSlots() { return std::max(platform::AvailableProcessors() - 1, 1); }

void Semaphore::Acquire() {
  std::unique_lock<std::mutex> l(mu_);
  freed_.wait(l, [this] { return free_ > 0; });
  --free_;
}

void Semaphore::Release() {
  {
    std::lock_guard<std::mutex> l(mu_);
    ++free_;
  }
  freed_.notify_one();
}

void SetOptionForRequest(WorkerState& w, const TaskImagePtr& ti,
                         const OptionPtr& option) {
  std::lock_guard<std::mutex> l(w.flightMu);
  auto it = w.inFlight.find(ti.get());
  if (it == w.inFlight.end()) {
    ti->SetOptionUnlessCompressed(option);
  } else {
    it->second.pending = option;
    it->second.hasPending = true;
  }
}

namespace {

// Holds a task's own lock for its scope.
class TaskLockHolder {
 public:
  explicit TaskLockHolder(TaskImage& ti) : ti_(ti) { ti_.Lock(); }
  ~TaskLockHolder() { ti_.Unlock(); }
  TaskLockHolder(const TaskLockHolder&) = delete;
  TaskLockHolder& operator=(const TaskLockHolder&) = delete;

 private:
  TaskImage& ti_;
};

// Counts a run in flight for its scope, which lies inside the run's hold of
// the task's lock: so a run waiting for the lock leaves a request's options
// to apply at once, and a task has at most one run in flight. On the way out
// the options a request gave meanwhile are recorded (unless the run
// compressed the task) before the lock is given back, so the next run to
// take it uses them.
class FlightHolder {
 public:
  FlightHolder(WorkerState& w, TaskImage& ti) : w_(w), ti_(ti) {
    std::lock_guard<std::mutex> l(w_.flightMu);
    w_.inFlight.emplace(&ti_, WorkerState::Flight{});
  }
  ~FlightHolder() {
    std::lock_guard<std::mutex> l(w_.flightMu);
    auto it = w_.inFlight.find(&ti_);
    if (it == w_.inFlight.end()) return;
    if (it->second.hasPending) {
      ti_.SetOptionUnlessCompressed(std::move(it->second.pending));
    }
    w_.inFlight.erase(it);
  }
  FlightHolder(const FlightHolder&) = delete;
  FlightHolder& operator=(const FlightHolder&) = delete;

 private:
  WorkerState& w_;
  TaskImage& ti_;
};

}  // namespace

void doCompress(WorkerState& w, const TaskImagePtr& ti, bool* reported,
                RunTicket* ticket, const std::function<void()>& codecDone) {
  CompressEvents* events;
  taskManager::CompressFunction compress;
  {
    std::lock_guard<std::mutex> l(w.callbacksMu);
    events = w.events;
    compress = w.compress;
  }
  auto report = [reported] {
    if (reported != nullptr) *reported = true;
  };

  if (ticket != nullptr && !ticket->StillWanted()) {
    ticket->CheckIn();
    base::log::Info("[task] compress withdrawn before it started " + ti->Path);
    return;
  }
  base::log::Info("[task] compress ... " + ti->Path);
  events->OnCompressStart(ti);
  base::MaybeError err;
  bool withdrawn = false;
  {
    // While the run holds the task's lock a request's options wait in
    // inFlight: the task's Option must keep naming what this run writes, or
    // the result would be looked for, restored and removed by another rule
    // (in place without its backup, say). A run still waiting for the lock
    // has read no options yet, so it does not hold a request's back.
    TaskLockHolder task(*ti);
    // Checked in under the task's lock, which Remove and Restore take after
    // they withdrew the task: either they see this run's work, or this run
    // sees their withdrawal.
    if (ticket != nullptr && !ticket->CheckIn()) {
      withdrawn = true;
    } else {
      FlightHolder flight(w, *ti);
      err = compress ? compress(ti)
                     : ti->CompressLocked(w.cache, &w.claims, codecDone);
    }
  }
  if (withdrawn) {
    base::log::Info("[task] compress !!! " + ti->Path + " " +
                    ErrorCompressWithdrawn().text());
    report();
    events->OnCompressFailed(ti, ErrorCompressWithdrawn());
    return;
  }
  if (err) {
    base::log::Info("[task] compress !!! " + ti->Path + " " + err->text());
    report();
    events->OnCompressFailed(ti, *err);
    return;
  }
  base::Result<int64_t> size = getFileSize(ti->CompressedImagePath());
  if (!size) {
    base::log::Info("[task] compress !!!! " + ti->Path + " " +
                    size.error().text());
    report();
    events->OnCompressFailed(ti, ErrorCompressFileFailed());
    return;
  }
  base::log::Info("[task] compress >>> " + ti->Path + " " +
                  std::to_string(*size));
  report();
  events->OnCompressSuccess(ti);
}

namespace {

// The last catch of a compression thread, for an exception that escaped a
// run: logs it and reports the task failed unless the run had reported
// already. what: the exception's message, null for one of an unknown type.
// Throws nothing: a report that throws as well is logged (when the log can
// be written) and passed over.
void FailEscaped(WorkerState& w, const TaskImagePtr& ti, bool reported,
                 const char* what) noexcept {
  try {
    const std::string text =
        what != nullptr
            ? std::string("compression stopped by an exception: ") + what
            : "compression stopped by an exception of an unknown type";
    base::log::Error("[task] compress !!! " + ti->Path + " " + text);
    if (reported) return;
    CompressEvents* events;
    {
      std::lock_guard<std::mutex> l(w.callbacksMu);
      events = w.events;
    }
    events->OnCompressFailed(ti, base::Error(text));
  } catch (...) {
    try {
      base::log::Error("[task] compress !!! " + ti->Path +
                       " the failure report threw as well");
    } catch (...) {
    }
  }
}

// A compression thread's body: the run on its slot, then the slot given back
// and the run counted done, whatever happened.
void RunOnSlot(const std::shared_ptr<WorkerState>& w,
               const std::shared_ptr<ImageQueue>& queue,
               const ImageQueue::Handout& h) {
  const TaskImagePtr& ti = h.task;
  bool reported = false;
  bool slotHeld = true;
  bool finishing = false;
  // The slot bounds the codec programs running at once. Once this run's are
  // done, its flushes and renames need no slot: the next run's codec starts
  // meanwhile, unless as many runs as there are slots are finishing already.
  auto codecDone = [&w, &ti, &slotHeld, &finishing] {
    if (!slotHeld) return;
    if (w->finishing.fetch_add(1) >= w->slots) {
      w->finishing.fetch_sub(1);
      return;
    }
    {
      std::lock_guard<std::mutex> l(w->runsMu);
      w->finishingTasks.insert(ti.get());
    }
    finishing = true;
    slotHeld = false;
    w->parallelChan.Release();
  };
  {
    std::unique_lock<std::mutex> l(w->runsMu);
    w->runsDone.wait(l, [&] { return !w->finishingTasks.contains(ti.get()); });
  }
  try {
    RunTicket ticket(queue, h);
    doCompress(*w, ti, &reported, &ticket, codecDone);
  } catch (const std::exception& e) {
    FailEscaped(*w, ti, reported, e.what());
  } catch (...) {
    FailEscaped(*w, ti, reported, nullptr);
  }
  if (finishing) w->finishing.fetch_sub(1);
  if (slotHeld) w->parallelChan.Release();
  bool idle = false;
  {
    std::lock_guard<std::mutex> l(w->runsMu);
    idle = --w->running == 0;
    if (finishing) w->finishingTasks.erase(ti.get());
    w->runsDone.notify_all();
  }
  if (idle) {
    // The index records a run left to the next flush are flushed once no
    // other run is in flight to take them along.
    if (auto e = FlushDeferredRecords()) {
      base::log::Warn("[task] cache index not flushed: " + e->text());
    }
    // No other compression at work: the heap gives back the free pages that
    // the batch left inside it.
    platform::ReleaseFreedMemory();
  }
}

}  // namespace

void taskManager::ForeverDoCompress() {
  for (;;) {
    // The slot first, then the task: a task waiting for a slot stays in the
    // queue, where Remove and Restore find it, and the one taken starts at
    // once.
    worker_->parallelChan.Acquire();
    ImageQueue::Handout h = waitingQueue_->WaitTake();
    if (!h.task) {
      worker_->parallelChan.Release();
      return;
    }
    {
      std::lock_guard<std::mutex> l(worker_->runsMu);
      ++worker_->running;
    }
    std::shared_ptr<WorkerState> w = worker_;
    std::shared_ptr<ImageQueue> q = waitingQueue_;
    try {
      base::RunDetached([w, q, h] { RunOnSlot(w, q, h); });
    } catch (const std::exception& e) {
      // No thread to be had: run it here rather than lose the task.
      base::log::Warn("[task] no thread for a compression: " +
                      std::string(e.what()));
      RunOnSlot(w, q, h);
    }
  }
}

}  // namespace task
