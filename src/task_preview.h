// The image route's view of the task manager: a task as a PreviewSource,
// and the lookup that GET /image/:id/:type uses.
//
// It sits beside main.cc, where the web and task layers are wired: the web
// library does not depend on the task code; the service binary, which links
// both, includes this and passes TaskImageLookup() to AddRoutes.
//
// Thread safety: as TaskImage and taskManager::GetImage, callable from any
// connection thread.
#ifndef TASK_PREVIEW_H_
#define TASK_PREVIEW_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "task/manager.h"
#include "task/task_image.h"
#include "web/image_route.h"

namespace web {

class TaskPreview : public PreviewSource {
 public:
  // cache outlives the preview (it is the registry's).
  TaskPreview(task::TaskImagePtr image, const task::CacheStore& cache)
      : image_(std::move(image)), cache_(cache) {}

  base::Result<std::string> ThumbnailImagePath() override {
    return image_->ThumbnailImagePath(cache_);
  }
  std::string OriginalImagePath() override {
    return image_->OriginalImagePath();
  }
  std::string CompressedImagePath() override {
    return image_->CompressedImagePath();
  }

 private:
  task::TaskImagePtr image_;
  const task::CacheStore& cache_;
};

// Looks ids up in task::Manager(); never waits for a scan or a compression.
inline ImageLookup TaskImageLookup() {
  return [](uint64_t id) -> std::shared_ptr<PreviewSource> {
    task::taskManager& manager = task::Manager();
    task::TaskImagePtr image = manager.GetImage(id);
    if (!image) return nullptr;
    return std::make_shared<TaskPreview>(std::move(image), manager.Cache());
  };
}

}  // namespace web

#endif  // TASK_PREVIEW_H_
