// The compression side of the task manager: the counting semaphore of
// compression slots, the state the compression threads share with the
// manager, and doCompress, one task's run with its log lines and events.
// The worker loop itself, ForeverDoCompress, is a member of taskManager
// defined in worker.cc. Each run has a thread of its own, whose last catch
// turns an exception that escaped the run into a logged failure of the task
// (OnCompressFailed, unless the run had reported) and gives the slot back:
// it never ends the process.
//
// Thread safety: Semaphore and WorkerState may be used from any thread;
// their locks are leaves.
#ifndef TASK_WORKER_H_
#define TASK_WORKER_H_

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "task/manager.h"
#include "task/output_claims.h"
#include "task/queue.h"

namespace task {

// max(processors available to the process - 1, 1).
int DefaultSlots();

// A counting semaphore: Acquire waits while every slot is taken.
class Semaphore {
 public:
  explicit Semaphore(int slots) : free_(slots) {}
  void Acquire();
  void Release();

 private:
  std::mutex mu_;
  std::condition_variable freed_;
  int free_;  // guarded by mu_
};

struct WorkerState {
  WorkerState(int slots, CacheStore cache)
      : slots(slots), parallelChan(slots), cache(std::move(cache)) {}

  const int slots;
  Semaphore parallelChan;

  // Where the runs keep backups and replaced files.
  const CacheStore cache;

  // The registered images and the output paths that runs hold; runs claim
  // their output here.
  OutputClaims claims;

  // Leaf lock: guards the events and the compress function. A run copies
  // them when it starts, so it calls them without the lock.
  std::mutex callbacksMu;
  CompressEvents* events = &NoCompressEvents();  // never null
  taskManager::CompressFunction compress;        // empty: Compress of the task

  // Guards inFlight: the tasks whose lock a run holds (a run waiting for
  // the lock is not in flight), with the options a request gave them
  // meanwhile. Taken with a task's lock held (by the run) or the registry
  // lock (by SetOptionForRequest); only a task's state lock follows it.
  struct Flight {
    OptionPtr pending;
    bool hasPending = false;
  };
  std::mutex flightMu;
  std::unordered_map<const TaskImage*, Flight> inFlight;

  // Leaf lock: guards running, the number of started runs that have not
  // ended yet, and finishingTasks, the tasks of runs that gave their slot
  // back early (below) and have not ended: a later run of the same task
  // starts only once that run has ended, as it would had the slot been
  // held.
  std::mutex runsMu;
  std::condition_variable runsDone;
  int running = 0;
  std::unordered_set<const TaskImage*> finishingTasks;

  // Runs that gave their slot back once their codec was done and are still
  // placing their result (flushes and renames): at most `slots` of them.
  std::atomic<int> finishing{0};
};

// Records option on ti for a compression request: at once, unless a run
// holds ti's lock; then when that run ends, before it gives the lock back,
// so that a run's result keeps the options it was made with and the next
// run uses the newest. Does nothing to a compressed task.
void SetOptionForRequest(WorkerState& w, const TaskImagePtr& ti,
                         const OptionPtr& option);

// The hand-out of a task to one run (ImageQueue::WaitTake), checked in
// exactly once: by the run once it holds the task's lock, or when this goes
// out of scope.
class RunTicket {
 public:
  RunTicket(std::shared_ptr<ImageQueue> queue, ImageQueue::Handout h)
      : queue_(std::move(queue)), h_(std::move(h)) {}
  ~RunTicket() {
    try {
      CheckIn();
    } catch (...) {  // a lock that failed: the hand-out stays counted
    }
  }
  RunTicket(const RunTicket&) = delete;
  RunTicket& operator=(const RunTicket&) = delete;

  // Whether no Remove or Restore withdrew the task since it was handed out.
  bool StillWanted() { return !checkedIn_ && queue_->StillWanted(h_); }
  // Ends the hand-out; the answer of ImageQueue::CheckIn (false after the
  // first call).
  bool CheckIn() {
    if (checkedIn_) return false;
    checkedIn_ = true;
    return queue_->CheckIn(h_);
  }

 private:
  std::shared_ptr<ImageQueue> queue_;
  ImageQueue::Handout h_;
  bool checkedIn_ = false;
};

// One run on a slot the caller took: logs "[task] compress ... <path>", calls
// OnCompressStart, takes the task's lock, compresses with the options
// recorded then, gives the lock back, checks the result file and calls
// OnCompressSuccess or OnCompressFailed, logging "[task] compress !!! ...",
// "!!!! ..." or ">>> ..." on the way. Takes no registry lock; the queue's
// lock only through ticket. Sets *reported (when given) just before it
// reports the success or failure event. Exceptions pass through, with the
// task's lock given back.
//
// With a ticket, a task that a Remove or Restore withdrew after the worker
// took it is not compressed. Withdrawn before OnCompressStart, the run
// ends with a log line and no event at all: to the subscriber the
// request never reached the task, as for a task taken out of the queue.
// Withdrawn after it (while the run waited for the task's lock), the run
// reports OnCompressFailed with ErrorCompressWithdrawn, so that no start
// goes without its end; nothing was touched.
//
// codecDone, when given, is called (on this thread) once the task's codec
// programs are done, when what is left is flushes and renames: the caller
// may then give the slot to the next run.
void doCompress(WorkerState& w, const TaskImagePtr& ti,
                bool* reported = nullptr, RunTicket* ticket = nullptr,
                const std::function<void()>& codecDone = {});

}  // namespace task

#endif  // TASK_WORKER_H_
