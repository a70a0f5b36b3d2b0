// Test driver for the kill test: compresses each image named on the command
// line in place with Compress of a task (so with a backup), one after
// another, and exits. Usage: pipeline_kill_driver BIN_DIR CACHE_DIR IMAGE...

#include <cstdio>
#include <string>

#include "app/settings.h"
#include "base/log.h"
#include "platform/files.h"
#include "task/task_image.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s BIN_DIR CACHE_DIR IMAGE...\n", argv[0]);
    return 2;
  }
  app::MutableSettings().BinDir = argv[1];
  app::MutableSettings().CacheDir = argv[2];
  base::log::SetLevel(base::log::Level::kFatal);
  auto option = std::make_shared<const ::CompressOptions>();
  for (int i = 3; i < argc; ++i) {
    auto st = platform::Status(argv[i]);
    if (!st) return 1;
    auto task = task::TaskImage::NewTaskImage(argv[i], st->size);
    task->SetOptionUnlessCompressed(option);
    auto e = task->Compress();
    std::printf("%s: %s\n", argv[i], e ? e->text().c_str() : "ok");
  }
  return 0;
}
