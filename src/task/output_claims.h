// Who may write where: the canonical paths of every registered image, and the
// output paths that compressions of this run hold (running, or placed and
// not yet restored). Two tasks never share an output path, and a result never
// lands on the image of another registered task.
//
// Paths here are canonical (util::CanonicalPath): two spellings of one file
// are one key. Output paths are compared by the name rule of the file system
// (platform::NameCase): where letter case is ignored, x/Photo.jpg and
// y/PHOTO.jpg compressed into one folder would land on one file, so their
// output paths are one claim even before either file exists.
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
#include "platform/path_rules.h"

namespace task {

class TaskImage;

class OutputClaims {
 public:
  // rule: how the file systems that take results compare names (the
  // platform's own; tests pass the other).
  explicit OutputClaims(platform::NameCase rule = platform::kNativeNameCase)
      : rule_(rule) {}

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
  // holds it or a path that differs from it only in letter case where the
  // rule ignores case. Claiming a path the task holds already succeeds.
  base::MaybeError Claim(const std::string& canonical, const TaskImage* task);
  // Gives a claim back; a claim held by another task is left alone.
  void Release(const std::string& canonical, const TaskImage* task);

 private:
  const TaskImage* SourceAtLocked(std::string_view canonical) const;

  const platform::NameCase rule_;
  mutable std::mutex mu_;
  // The registered images in ascending order of CanonicalPath(), which
  // never changes while they are here: one pointer a task, where a map
  // would keep a node and a copy of the path. Guarded by mu_.
  std::vector<const TaskImage*> sources_;
  // By platform::NameKey of the canonical output path. Guarded by mu_.
  std::unordered_map<std::string, const TaskImage*> outputs_;
};

}  // namespace task

#endif  // TASK_OUTPUT_CLAIMS_H_
