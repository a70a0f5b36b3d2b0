// What the worker tells about each compression run: that it begins, and how
// it ended. The service's progress stream implements this; the service wires
// it to the manager at start-up (task::taskManager::SetEvents).
//
// Thread safety: the worker calls an implementation from the compression
// threads, several at once, with no lock of the manager or of a task held;
// an implementation must not wait for a client.
#ifndef TASK_COMPRESS_EVENTS_H_
#define TASK_COMPRESS_EVENTS_H_

#include <memory>

#include "base/error.h"

namespace task {

class TaskImage;

class CompressEvents {
 public:
  virtual ~CompressEvents() = default;
  // A run begins, before the compression.
  virtual void OnCompressStart(const std::shared_ptr<TaskImage>& task) = 0;
  // A run placed its result; the task is compressed.
  virtual void OnCompressSuccess(const std::shared_ptr<TaskImage>& task) = 0;
  // A run (or one withdrawn after its start) ended with err.
  virtual void OnCompressFailed(const std::shared_ptr<TaskImage>& task,
                                const base::Error& err) = 0;
};

// Events that go nowhere: what a manager reports to until it is given others.
CompressEvents& NoCompressEvents();

}  // namespace task

#endif  // TASK_COMPRESS_EVENTS_H_
