// A test's way into TaskImage: the members that only the pipeline calls,
// and a way to mark a task compressed without running a compression.
#ifndef TASK_TASK_IMAGE_TESTING_H_
#define TASK_TASK_IMAGE_TESTING_H_

#include <mutex>
#include <string>

#include "task/task_image.h"
#include "util/file_id.h"

namespace task {

// Reaches the members that only the pipeline calls.
class TaskImageTestPeer {
 public:
  static base::MaybeError backup(TaskImage& t, const CacheStore& cache) {
    return t.backup(cache);
  }
  static base::MaybeError unbackup(TaskImage& t, const CacheStore& cache) {
    return t.unbackup(cache);
  }
  // Marks the task compressed with its result at output, as a compression
  // that placed the file now there would have recorded it.
  static void SetCompressed(TaskImage& t, int64_t size, bool inPlace,
                            const std::string& output,
                            const std::string& replacedKept = "") {
    std::lock_guard<std::mutex> l(t.StateMu());
    TaskImage::State& s = t.state();
    s.IsCompressed = true;
    s.CompressedSize = size;
    s.placed.inPlace = inPlace;
    s.placed.sourcePath = *util::CanonicalPath(t.Path);
    s.placed.outputPath = *util::CanonicalPath(output);
    s.placed.result = *util::StatId(output);
    s.placed.replacedKept = replacedKept;
  }
};

}  // namespace task

#endif  // TASK_TASK_IMAGE_TESTING_H_
