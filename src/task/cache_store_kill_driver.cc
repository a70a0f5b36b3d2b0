// Test driver for the cache store's kill test: keeps copies of the images
// named on the command line over and over, records a result for each and
// drops every third, until it is killed.
// Usage: cache_store_kill_driver CACHE_DIR IMAGE...
#include <cstdio>
#include <string>
#include <vector>

#include "app/settings.h"
#include "base/log.h"
#include "platform/startup.h"
#include "task/cache_store.h"
#include "util/file_id.h"

int main(int argc, char** argv) {
  // The paths in UTF-8 (Windows' argv cannot spell most of them).
  const std::vector<std::string> args = platform::ProgramArguments(argc, argv);
  if (args.size() < 3) {
    std::fprintf(stderr, "usage: %s CACHE_DIR IMAGE...\n", args[0].c_str());
    return 2;
  }
  app::MutableSettings().CacheDir = args[1];
  base::log::SetLevel(base::log::Level::kFatal);
  for (unsigned long round = 0;; ++round) {
    for (size_t i = 2; i < args.size(); ++i) {
      base::Result<std::string> kept =
          task::KeepFile(args[i], task::KeptKind::kBackup);
      if (!kept) {
        std::fprintf(stderr, "%s\n", kept.error().text().c_str());
        return 1;
      }
      base::Result<util::FileId> placed = util::StatId(args[i]);
      if (!placed || task::RecordPlaced(*kept, *placed)) return 1;
      if ((round + i) % 3 == 0 && task::DropKept(*kept)) return 1;
      if (!task::NewThumbnailPath(args[i])) return 1;
    }
  }
}
