// Stands in for the compression pipeline in the manager's tests while the
// pipeline is not part of the tree; the tests install their own compress
// function, so this is never called.
#include "task/task_image.h"

namespace task {

base::MaybeError TaskImage::Compress() {
  return base::Error("compression pipeline not built");
}

}  // namespace task
