// The task manager: the one in-memory registry of tasks by id and by path,
// the include scan that fills it, the waiting queue, the compression slots
// and the three event callbacks.
//
// Lock order (the only one in the service; take locks top to bottom, never
// upwards):
//   1. thumbnailLock() or the registry lock (mu_)
//   2. a task's own lock (TaskImage::Lock)
//   3. the waiting queue's lock (ImageQueue)
//   leaf: a task's state lock, the id index lock (idsMu_).
// The subscriber-slot lock of the progress stream and each Include call's
// lock stand apart: nothing else is taken while they are held.
//
// Thread safety: every public member may be called from any thread.
#ifndef TASK_MANAGER_H_
#define TASK_MANAGER_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "task/task_image.h"

namespace task {

// Receives the file name (without folder) of every image the scan finds. It
// runs while the registry lock is held, so it must not call into the
// manager. Returns nothing; it may block (the caller's hand-off).
using NameSink = std::function<void(const std::string& name)>;

using StartCallback = std::function<void(const TaskImagePtr&)>;
using SuccessCallback = std::function<void(const TaskImagePtr&)>;
using FailedCallback =
    std::function<void(const TaskImagePtr&, const base::Error&)>;

class taskManager;

// The process-wide manager, built on first use with
// max(available processors - 1, 1) slots and its worker loop started.
taskManager& Manager();

class taskManager {
 public:
  // Scans paths for JPEG, PNG and GIF files, hands every image's file name
  // to chName (when set), registers new paths and returns the new tasks in
  // ascending path order. Holds the registry lock for the whole scan.
  std::vector<TaskImagePtr> Include(const NameSink& chName,
                                    const std::vector<std::string>& paths);
  // Every registered task, in ascending path order.
  std::vector<TaskImagePtr> Images();
  // The task with this id, or null. Never waits for a scan or a compression.
  TaskImagePtr GetImage(uint64_t id);
  void Remove(const std::vector<uint64_t>& ids);
  void Restore(const std::vector<uint64_t>& ids);
  // Records option on each named task (all tasks when ids is empty) that is
  // not compressed, and queues it. Answers at once.
  void Compress(const std::vector<uint64_t>& ids, OptionPtr option);

  // Installed once at start-up, before requests are served.
  void SetCallbacks(StartCallback onStart, SuccessCallback onSuccess,
                    FailedCallback onFailed);

  // The number of compression slots.
  int Slots() const;
};

}  // namespace task

#endif  // TASK_MANAGER_H_
