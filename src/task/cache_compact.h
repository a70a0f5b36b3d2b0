// Compaction of the cache index: each run appends to index files of its own
// and never rewrites them (cache_index.h), so without this the index would
// grow by about a kilobyte for every image compressed and restored. A
// compaction rewrites the index files of runs that have ended without the
// records of kept files that are gone, and removes such files that are left
// with none.
//
// What is never dropped:
//   - a record of a kept file that is still in the folder, whatever it says
//     (the file may be the only copy of a picture, and its records are what
//     tells where it goes back and what the service wrote there);
//   - the records of a kept file that is gone but was put back over a file
//     that a kept file still in the folder records as placed (imgsvc-recover
//     takes that put-back for the service's own file, so the older original
//     follows without -force);
//   - anything in an index file of a live run (the current one included:
//     every run locks its marker before it makes its first index file, so a
//     run whose marker can be locked has ended and its files never change
//     again);
//   - anything in an index file with a damaged line, an unknown header or
//     that cannot be read: it is left as it is.
// Records stay byte for byte as their run wrote them, in their order, with
// the header first: a compacted file is one that run could have written.
//
// A file is rewritten by write-then-rename (flushed before the rename, the
// folder flushed after it), so a kill at any instant leaves either the old
// file or the new one; a file is removed only when every record in it may be
// dropped. Two processes compacting at once each leave a valid file: the
// records of kept files present when either looked are in both results.
//
// Thread safety: may run while this or other processes use the cache.
#ifndef TASK_CACHE_COMPACT_H_
#define TASK_CACHE_COMPACT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "task/cache_store.h"

namespace task {

struct Compaction {
  int filesRewritten = 0;
  int filesRemoved = 0;
  int64_t recordsDropped = 0;
  int64_t bytesBefore = 0;  // of the index files rewritten or removed
  int64_t bytesAfter = 0;
  // Index files that could not be rewritten or removed, each left as it
  // was, one text each.
  std::vector<std::string> failures;
};

// Compacts the index in the backup folder of cache. A missing folder is
// nothing to do; one that cannot be listed is an error.
base::Result<Compaction> CompactCacheIndex(const CacheStore& cache);

// CompactCacheIndex for the service's start-up: logs what it did (when it
// did anything) and what failed; never fails the start-up.
void CompactCacheIndexAtStartUp(const CacheStore& cache);

}  // namespace task

#endif  // TASK_CACHE_COMPACT_H_
