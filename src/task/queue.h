// ImageQueue: the first-in first-out list of tasks waiting for compression.
//
// A task stands in the list at most once; identity is the task reference
// (the TaskImage object), not its id or path. The manager appends, the worker
// loop pops, and Remove/Restore of the manager take tasks out.
//
// Lock: the queue's own lock (mu_) is held only inside these operations and
// never while calling out, so it is always the last lock taken (after the
// registry lock and after a task's lock).
//
// Thread safety: every member except indexOf may be called from any thread.
#ifndef TASK_QUEUE_H_
#define TASK_QUEUE_H_

#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "task/task_image.h"

namespace task {

class ImageQueue {
 public:
  ImageQueue() = default;
  ImageQueue(const ImageQueue&) = delete;
  ImageQueue& operator=(const ImageQueue&) = delete;

  // The queue's lock, for callers of indexOf.
  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }

  // Adds ti at the back unless it is already waiting (then it keeps its
  // place).
  void Append(const TaskImagePtr& ti);
  // Takes the front task out; null when the queue is empty.
  TaskImagePtr Pop();
  // Takes ti out when it is waiting, keeping the order of the others.
  void Remove(const TaskImagePtr& ti);
  // The position of ti from 0, or -1.
  int IndexOf(const TaskImagePtr& ti);
  // The same, for a caller that holds the queue's lock.
  int indexOf(const TaskImagePtr& ti) const;
  // The number of waiting tasks.
  int Length();

  // For the worker loop: waits until a task is waiting and takes it out, or
  // returns null once Close was called. Wakes as soon as Append adds a task.
  TaskImagePtr WaitPop();
  // Makes every present and later WaitPop return null (tasks stay queued).
  void Close();

 private:
  TaskImagePtr popLocked();

  std::mutex mu_;
  std::condition_variable nonEmpty_;  // signalled by Append and Close
  // Guarded by mu_. list_ holds the order; where_ finds a task's element so
  // that Append's membership test and Remove do not walk the list.
  std::list<TaskImagePtr> list_;
  std::unordered_map<const TaskImage*, std::list<TaskImagePtr>::iterator>
      where_;
  bool closed_ = false;
};

std::shared_ptr<ImageQueue> NewImageQueue();

}  // namespace task

#endif  // TASK_QUEUE_H_
