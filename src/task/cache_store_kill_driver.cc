// Test driver for the cache store's kill test: keeps copies of the images
// named on the command line over and over, records a result for each and
// drops every third, until it is killed. With -compact it also compacts the
// index at its start and after every round, having dropped the oldest kept
// file of an earlier run, so that each compaction has a file to rewrite.
// Usage: cache_store_kill_driver [-compact] CACHE_DIR IMAGE...
#include <cstdio>
#include <string>
#include <vector>

#include "base/log.h"
#include "platform/path_rules.h"
#include "platform/startup.h"
#include "task/cache_compact.h"
#include "task/cache_index.h"
#include "task/cache_names.h"
#include "task/cache_store.h"
#include "util/file_id.h"

int main(int argc, char** argv) {
  // The paths in UTF-8 (Windows' argv cannot spell most of them).
  std::vector<std::string> args = platform::ProgramArguments(argc, argv);
  const bool compact = args.size() > 1 && args[1] == "-compact";
  if (compact) args.erase(args.begin() + 1);
  if (args.size() < 3) {
    std::fprintf(stderr, "usage: %s [-compact] CACHE_DIR IMAGE...\n",
                 args[0].c_str());
    return 2;
  }
  const task::CacheStore cache(args[1]);
  base::log::SetLevel(base::log::Level::kFatal);
  auto compactNow = [&cache] {
    base::Result<task::Compaction> done = task::CompactCacheIndex(cache);
    if (!done || !done->failures.empty()) {
      std::fprintf(stderr, "compaction failed\n");
      return false;
    }
    return true;
  };
  if (compact && !compactNow()) return 1;
  for (unsigned long round = 0;; ++round) {
    if (compact && round > 0) {
      base::Result<task::CacheIndex> index =
          task::ReadCacheIndex(cache.BackupFolder());
      if (!index) return 1;
      for (const task::KeptEntry& e : index->entries) {
        const std::string run = e.name.substr(0, task::kRunIdLength);
        if (e.dropped || cache.RunIsLive(run)) continue;
        const std::string kept =
            platform::JoinPath(cache.BackupFolder(), e.name);
        if (!util::StatId(kept).value_or(util::FileId{}).valid()) continue;
        if (cache.DropKept(kept)) return 1;
        break;
      }
      if (!compactNow()) return 1;
    }
    for (size_t i = 2; i < args.size(); ++i) {
      base::Result<std::string> kept =
          cache.KeepFile(args[i], task::KeptKind::kBackup);
      if (!kept) {
        std::fprintf(stderr, "%s\n", kept.error().text().c_str());
        return 1;
      }
      base::Result<util::FileId> placed = util::StatId(args[i]);
      if (!placed || cache.RecordPlaced(*kept, *placed)) return 1;
      if ((round + i) % 3 == 0 && cache.DropKept(*kept)) return 1;
      if (!cache.NewThumbnailPath(args[i])) return 1;
    }
  }
}
