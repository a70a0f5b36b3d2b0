// Who may write where: the canonical paths of every registered image, and the
// output paths that compressions of this run hold (running, or placed and
// not yet restored). Two tasks never share an output path, and a result never
// lands on the image of another registered task.
//
// Paths here are canonical (util::CanonicalPath): two spellings of one file
// are one key.
//
// Thread safety: every member may be called from any thread. The lock is a
// leaf: it is taken under the registry lock (sources) and under a task's
// lock (claims), and nothing is taken while it is held.
#ifndef TASK_OUTPUT_CLAIMS_H_
#define TASK_OUTPUT_CLAIMS_H_

#include <mutex>
#include <string>
#include <unordered_map>

#include "base/error.h"

namespace task {

class TaskImage;

class OutputClaims {
 public:
  // The image of a registered task, under its canonical path. Returns false
  // (and changes nothing) when another task holds that path already.
  bool AddSource(const std::string& canonical, const TaskImage* task);
  void RemoveSource(const std::string& canonical, const TaskImage* task);
  // The task whose image is at this canonical path, or null.
  const TaskImage* SourceAt(const std::string& canonical) const;

  // Claims the canonical output path for task: ErrorOutputIsSource when it is
  // another registered task's image, ErrorOutputPathTaken when another task
  // holds it. Claiming a path the task holds already succeeds.
  base::MaybeError Claim(const std::string& canonical, const TaskImage* task);
  // Gives a claim back; a claim held by another task is left alone.
  void Release(const std::string& canonical, const TaskImage* task);

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, const TaskImage*> sources_;  // guarded by mu_
  std::unordered_map<std::string, const TaskImage*> outputs_;  // guarded by mu_
};

}  // namespace task

#endif  // TASK_OUTPUT_CLAIMS_H_
