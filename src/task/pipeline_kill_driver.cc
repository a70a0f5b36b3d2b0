// Test driver for the kill test: compresses each image named on the command
// line in place with Compress of a task (so with a backup), one after
// another, and exits. Usage: pipeline_kill_driver BIN_DIR CACHE_DIR IMAGE...

#include <cstdio>
#include <string>
#include <vector>

#include "base/log.h"
#include "img/codec_runner.h"
#include "platform/files.h"
#include "platform/startup.h"
#include "task/task_image.h"

int main(int argc, char** argv) {
  // The paths in UTF-8 (Windows' argv cannot spell most of them).
  const std::vector<std::string> args = platform::ProgramArguments(argc, argv);
  if (args.size() < 3) {
    std::fprintf(stderr, "usage: %s BIN_DIR CACHE_DIR IMAGE...\n",
                 args[0].c_str());
    return 2;
  }
  img::ProcessCodecRunner tools(args[1]);
  img::SetCodecRunner(&tools);
  const task::CacheStore cache(args[2]);
  base::log::SetLevel(base::log::Level::kFatal);
  auto option = std::make_shared<const task::CompressOptions>();
  for (size_t i = 3; i < args.size(); ++i) {
    auto st = platform::Status(args[i]);
    if (!st) return 1;
    auto task = task::TaskImage::NewTaskImage(args[i], st->size);
    task->SetOptionUnlessCompressed(option);
    auto e = task->Compress(cache);
    std::printf("%s: %s\n", args[i].c_str(), e ? e->text().c_str() : "ok");
  }
  return 0;
}
