// The task manager: the one in-memory registry of tasks by id and by path,
// the include scan that fills it, the waiting queue, the compression slots
// and where the compression events go (task/compress_events.h).
//
// Lock order (the only one in the service; take locks top to bottom, never
// upwards):
//   1. the registry lock (mu_)
//   2. a task's own lock (TaskImage::Lock); a compression run takes it in
//      the worker, holds it for the whole run and reports no event with it
//   3. the waiting queue's lock (ImageQueue); the worker's in-flight lock
//      (WorkerState::flightMu), which only a task's state lock follows
//   leaf: a task's state lock, the id index lock (idsMu_), and the worker's
//         locks of task/worker.h (the slots, the events, the count of
//         running compressions).
// The worker loop holds no lock while it waits for a slot, takes a task from
// the queue only once it holds one, and a run reports its events with no
// lock held. A run checks its hand-out in with the queue (its lock) while it
// holds the task's lock; Remove and Restore withdraw hand-outs (the queue's
// lock, given back at once) under the registry lock, before they take the
// task's lock. Include walks the disk with no lock held
// and takes the registry lock only to register what it found.
// The subscriber-slot lock of the progress stream and each Include call's
// lock stand apart: nothing else is taken while they are held.
//
// Thread safety: every public member may be called from any thread.
#ifndef TASK_MANAGER_H_
#define TASK_MANAGER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "task/compress_events.h"
#include "task/queue.h"
#include "task/task_image.h"

namespace task {

// Receives the file name (without folder) of every image the scan finds. It
// runs on the scanning thread while the disk is walked, with no lock of the
// manager held; it may block (the caller's hand-off), which holds up only
// this scan.
using NameSink = std::function<void(const std::string& name)>;

class taskManager;
struct WorkerState;  // task/worker.h

// Builds the process-wide manager with max(available processors - 1, 1)
// slots, the cache store given and its worker loop started. Called once, at
// start-up, before Manager(); a later call returns the same manager.
taskManager& StartManager(CacheStore cache);

// The process-wide manager that StartManager built.
taskManager& Manager();

class taskManager {
 public:
  // Scans paths for JPEG, PNG and GIF files, hands every image's file name
  // to chName (when set), registers new paths and returns the new tasks in
  // ascending path order, their ids ascending in that order. A file
  // registered already under another spelling (a doubled "/", a folder
  // reached through a link) is not registered again.
  //
  // The disk is walked, the finds sorted and their canonical spellings
  // worked out with no lock held; the registry lock is taken once, at the
  // end, to check what is registered by then and register the rest. So
  // other requests go on during the walk, and of two Include calls that
  // find one file (under one spelling or two), exactly one registers it.
  std::vector<TaskImagePtr> Include(const NameSink& chName,
                                    const std::vector<std::string>& paths);
  // Every registered task, in ascending path order.
  std::vector<TaskImagePtr> Images();
  // The task with this id, or null. Never waits for a scan or a compression.
  TaskImagePtr GetImage(uint64_t id);
  // Forgets each named task. A task waiting for compression leaves the
  // queue, and a run the worker took it for that does not hold the task's
  // lock yet is withdrawn: no compression of the task follows the answer
  // (task/worker.h says which events a withdrawn run sends). A run that
  // holds the lock ends first.
  void Remove(const std::vector<uint64_t>& ids);
  // Restores each named task that is compressed. Returns false when any
  // registered, compressed task named failed to restore (why is logged);
  // unregistered ids and tasks that are not compressed are passed over.
  // Withdraws each named task from the queue and from a waiting run, as
  // Remove does, before it restores it.
  bool Restore(const std::vector<uint64_t>& ids);
  // Records option on each named task (all tasks when ids is empty) that is
  // not compressed, and queues it. Answers at once.
  void Compress(const std::vector<uint64_t>& ids, OptionPtr option);

  // Where the runs report their events (not owned; it outlives the
  // manager). Installed once at start-up, before requests are served; until
  // then the events go nowhere.
  void SetEvents(CompressEvents& events);

  // The number of compression slots.
  int Slots() const;

  // Where the tasks keep their backups, replaced files and thumbnails.
  const CacheStore& Cache() const;

  // A manager with its own empty registry and queue, slots compression slots
  // (at least 1), the cache store and its worker loop started. The service
  // uses only Manager(); tests build their own.
  taskManager(int slots, CacheStore cache);
  // Stops the worker loop and waits until every started compression has
  // reported. Tasks still queued are dropped.
  ~taskManager();
  taskManager(const taskManager&) = delete;
  taskManager& operator=(const taskManager&) = delete;

  // Replaces what a run calls to compress a task (default: Compress of the
  // task). It is called with the task's lock held, as Compress holds it.
  // Call before queuing work.
  using CompressFunction = std::function<base::MaybeError(const TaskImagePtr&)>;
  void SetCompressFunctionForTesting(CompressFunction fn);

 private:
  friend class ManagerTestPeer;

  // The registry lock; held by Images, Remove, Restore and Compress, and by
  // Include only while it registers.
  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }

  // mu_ held.
  // Takes the tasks (ascending path order, none registered) into both
  // indexes and the claims.
  void RegisterImages(const std::vector<TaskImagePtr>& fresh);
  // Takes the tasks out of both indexes, the claims and the queue; tasks
  // that are not registered are passed over.
  void unregister(const std::vector<TaskImagePtr>& tasks);
  TaskImagePtr LookupLocked(uint64_t id) const;  // no idsMu_ needed

  // The worker loop (task/worker.cc): takes a slot, then a task from the
  // queue, and runs doCompress on a new thread; returns only when the queue
  // is closed.
  void ForeverDoCompress();

  std::mutex mu_;  // the registry lock
  // Every registered task in ascending order of Path (which never changes),
  // owned through ids_. Sorted vectors rather than maps: a registry may hold
  // hundreds of thousands of tasks, and a vector keeps one pointer each where
  // a tree or hash node would keep three or four words more; Include adds its
  // tasks in one merge, Remove takes its out in one pass. Guarded by mu_.
  std::vector<TaskImage*> images_;
  // Leaf lock, short-held: guards ids_. Writers hold mu_ as well, so a
  // holder of mu_ may read ids_ without it; GetImage takes only this lock
  // and so never waits for a scan or a compression.
  mutable std::shared_mutex idsMu_;
  // The same tasks in ascending id order, and their owners. Ids are handed
  // out under mu_ from a counter that only grows, so new tasks are appended.
  std::vector<TaskImagePtr> ids_;

  const std::shared_ptr<ImageQueue> waitingQueue_;
  // Slots, events and the count of running compressions; shared with the
  // compression threads, which may outlive a call into the manager.
  const std::shared_ptr<WorkerState> worker_;
  std::thread workerThread_;
};

}  // namespace task

#endif  // TASK_MANAGER_H_
