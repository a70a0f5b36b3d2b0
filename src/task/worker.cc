#include "task/worker.h"

#include <sched.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "task/errors.h"

namespace task {

int DefaultSlots() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int n = 0;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    n = CPU_COUNT(&set);
  } else {
    n = static_cast<int>(std::thread::hardware_concurrency());
  }
  return std::max(n - 1, 1);
}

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

void doCompress(WorkerState& w, const TaskImagePtr& ti) {
  StartCallback onStart;
  SuccessCallback onSuccess;
  FailedCallback onFailed;
  taskManager::CompressFunction compress;
  {
    std::lock_guard<std::mutex> l(w.callbacksMu);
    onStart = w.OnCompressStart;
    onSuccess = w.OnCompressSuccess;
    onFailed = w.OnCompressFailed;
    compress = w.compress;
  }

  base::log::Info("[task] compress ... " + ti->Path);
  if (onStart) onStart(ti);
  // From here until the compression returns, a request's options wait in
  // inFlight: the task's Option must keep naming what this run writes, or
  // the result would be looked for, restored and removed by another rule
  // (in place without its backup, say).
  {
    std::lock_guard<std::mutex> l(w.flightMu);
    ++w.inFlight[ti.get()].runs;
  }
  base::MaybeError err = compress ? compress(ti) : ti->Compress(&w.claims);
  {
    std::lock_guard<std::mutex> l(w.flightMu);
    auto it = w.inFlight.find(ti.get());
    if (--it->second.runs == 0) {
      if (it->second.hasPending) {
        ti->SetOptionUnlessCompressed(it->second.pending);
      }
      w.inFlight.erase(it);
    }
  }
  if (err) {
    base::log::Info("[task] compress !!! " + ti->Path + " " + err->text());
    if (onFailed) onFailed(ti, *err);
    return;
  }
  base::Result<int64_t> size = getFileSize(ti->CompressedImagePath());
  if (!size) {
    base::log::Info("[task] compress !!!! " + ti->Path + " " +
                    size.error().text());
    if (onFailed) onFailed(ti, ErrorCompressFileFailed());
    return;
  }
  base::log::Info("[task] compress >>> " + ti->Path + " " +
                  std::to_string(*size));
  if (onSuccess) onSuccess(ti);
}

namespace {

// A run on its slot; gives the slot back and counts the run done, whatever
// happened.
void runOnSlot(const std::shared_ptr<WorkerState>& w, const TaskImagePtr& ti) {
  doCompress(*w, ti);
  w->parallelChan.Release();
  std::lock_guard<std::mutex> l(w->runsMu);
  --w->running;
  w->runsDone.notify_all();
}

}  // namespace

void taskManager::ForeverDoCompress() {
  for (;;) {
    TaskImagePtr ti = waitingQueue_->WaitPop();
    if (!ti) return;
    worker_->parallelChan.Acquire();
    {
      std::lock_guard<std::mutex> l(worker_->runsMu);
      ++worker_->running;
    }
    std::shared_ptr<WorkerState> w = worker_;
    try {
      std::thread([w, ti] { runOnSlot(w, ti); }).detach();
    } catch (const std::system_error& e) {
      // No thread to be had: run it here rather than lose the task.
      base::log::Warn("[task] no thread for a compression: " +
                      std::string(e.what()));
      runOnSlot(w, ti);
    }
  }
}

}  // namespace task
