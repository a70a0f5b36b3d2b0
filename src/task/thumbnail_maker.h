// Who makes a thumbnail, and how many at once: at most one generation per
// task at a time (a second request for the same task waits for that one
// result instead of making it again), and at most `slots` generations in the
// whole process, so peak memory is bounded by the number of generations at
// once while the previews of a grid are made on every core.
//
// Thread safety: every member may be called from any thread. Its locks are
// leaves: no other lock is taken while they are held, and `make` runs with
// none of them held.
#ifndef TASK_THUMBNAIL_MAKER_H_
#define TASK_THUMBNAIL_MAKER_H_

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"

namespace task {

class ThumbnailMaker {
 public:
  explicit ThumbnailMaker(int slots);

  // Runs make for key unless a generation for key is under way; then waits
  // for it and returns its result. make runs once a slot is free.
  base::Result<std::string> Make(
      const void* key,
      const std::function<base::Result<std::string>()>& make);

  // The process-wide maker, with as many slots as there are processors.
  static ThumbnailMaker& Get();

  // The most generations that ran at once so far (for tests).
  int PeakForTesting() const;

 private:
  struct Pending {
    bool done = false;
    base::Result<std::string> result = std::string();
  };

  const int slots_;
  mutable std::mutex mu_;
  std::condition_variable changed_;  // a generation ended or a slot freed
  // State below is protected by mu_.
  std::map<const void*, std::shared_ptr<Pending>> pending_;
  int running_ = 0;
  int peak_ = 0;
};

}  // namespace task

#endif  // TASK_THUMBNAIL_MAKER_H_
