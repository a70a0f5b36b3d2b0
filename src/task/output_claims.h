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

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace task {

class TaskImage;

class OutputClaims {
 public:
  // The image of a registered task, under its CanonicalPath(), which must
  // not be empty. Returns false (and changes nothing) when another task
  // holds that path already.
  bool AddSource(const TaskImage* task);
  // AddSource of each task with a CanonicalPath(), in one pass over the
  // sources; no two of them, nor one of them and a registered source, may
  // share one (the registry has checked).
  void AddSources(const std::vector<std::shared_ptr<TaskImage>>& tasks);
  // Forgets each task's image; one held by another task is left alone.
  void RemoveSources(std::vector<const TaskImage*> tasks);
  // The task whose image is at this canonical path, or null.
  const TaskImage* SourceAt(std::string_view canonical) const;

  // Claims the canonical output path for task: ErrorOutputIsSource when it is
  // another registered task's image, ErrorOutputPathTaken when another task
  // holds it. Claiming a path the task holds already succeeds.
  base::MaybeError Claim(const std::string& canonical, const TaskImage* task);
  // Gives a claim back; a claim held by another task is left alone.
  void Release(const std::string& canonical, const TaskImage* task);

 private:
  const TaskImage* sourceAtLocked(std::string_view canonical) const;

  mutable std::mutex mu_;
  // The registered images in ascending order of CanonicalPath(), which
  // never changes while they are here: one pointer a task, where a map
  // would keep a node and a copy of the path. Guarded by mu_.
  std::vector<const TaskImage*> sources_;
  std::unordered_map<std::string, const TaskImage*> outputs_;  // guarded by mu_
};

}  // namespace task

#endif  // TASK_OUTPUT_CLAIMS_H_
