// Test driver for the cache store's kill test: keeps copies of the images
// named on the command line over and over, records a result for each and
// drops every third, until it is killed.
// Usage: cache_store_kill_driver CACHE_DIR IMAGE...
#include <cstdio>
#include <string>

#include "app/settings.h"
#include "base/log.h"
#include "task/cache_store.h"
#include "util/file_id.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s CACHE_DIR IMAGE...\n", argv[0]);
    return 2;
  }
  app::MutableSettings().CacheDir = argv[1];
  base::log::SetLevel(base::log::Level::kFatal);
  for (unsigned long round = 0;; ++round) {
    for (int i = 2; i < argc; ++i) {
      base::Result<std::string> kept =
          task::KeepFile(argv[i], task::KeptKind::kBackup);
      if (!kept) {
        std::fprintf(stderr, "%s\n", kept.error().text().c_str());
        return 1;
      }
      base::Result<util::FileId> placed = util::StatId(argv[i]);
      if (!placed || task::RecordPlaced(*kept, *placed)) return 1;
      if ((round + i) % 3 == 0 && task::DropKept(*kept)) return 1;
      if (!task::NewThumbnailPath(argv[i])) return 1;
    }
  }
}
