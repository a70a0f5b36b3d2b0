// ImageQueue: the first-in first-out list of tasks waiting for compression.
//
// A task stands in the list at most once; identity is the task reference
// (the TaskImage object), not its id or path. The manager appends, the worker
// loop takes, and Remove/Restore of the manager take tasks out.
//
// A task the worker loop took (WaitTake) is handed out until its run
// checks in (CheckIn) once it holds the task's lock: a Remove meanwhile
// withdraws it, and the check-in then tells the run not to compress. So a
// Remove or Restore answered after a request always stops that request's
// run unless it already holds the task's lock.
//
// Lock: the queue's own lock (mu_) is held only inside these operations and
// never while calling out, so it is always the last lock taken (after the
// registry lock and after a task's lock).
//
// Thread safety: every member except indexOf may be called from any thread.
#ifndef TASK_QUEUE_H_
#define TASK_QUEUE_H_

#include <condition_variable>
#include <cstdint>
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
  // Takes ti out when it is waiting, keeping the order of the others, and
  // withdraws every run it was handed out to that has not checked in.
  void Remove(const TaskImagePtr& ti);

  // A task handed out to a run; ticket is this hand-out's own number.
  struct Handout {
    TaskImagePtr task;  // null: none
    uint64_t ticket = 0;
  };
  // For the worker loop: waits until a task is waiting and hands it out, or
  // returns none once Close was called.
  Handout WaitTake();
  // For the run of h, once it holds the task's lock: ends the hand-out and
  // answers whether the run may go on (false: Remove withdrew it since it
  // was handed out). Once for every hand-out, whatever the run does.
  bool CheckIn(const Handout& h);
  // Whether h is still handed out and not withdrawn (a look that ends
  // nothing: a run may ask before it reports its start).
  bool StillWanted(const Handout& h);
  // The hand-outs of ti not checked in and not withdrawn.
  int HandedOut(const TaskImagePtr& ti);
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
  TaskImagePtr PopLocked();

  std::mutex mu_;
  std::condition_variable nonEmpty_;  // signalled by Append and Close
  // Guarded by mu_. list_ holds the order; where_ finds a task's element so
  // that Append's membership test and Remove do not walk the list.
  std::list<TaskImagePtr> list_;
  std::unordered_map<const TaskImage*, std::list<TaskImagePtr>::iterator>
      where_;
  bool closed_ = false;
  // Hand-outs not checked in, by task: how many, and the first ticket that
  // is still wanted (every ticket below was withdrawn). Tickets only grow.
  struct Out {
    int count = 0;
    uint64_t wantedFrom = 0;
    int wanted = 0;  // of count, the tickets at or above wantedFrom
  };
  std::unordered_map<const TaskImage*, Out> out_;
  uint64_t lastTicket_ = 0;
};

std::shared_ptr<ImageQueue> NewImageQueue();

}  // namespace task

#endif  // TASK_QUEUE_H_
