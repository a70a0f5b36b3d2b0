#include "task/cache_compact.h"

#include <map>
#include <set>
#include <string_view>

#include "base/log.h"
#include "platform/path_rules.h"
#include "task/cache_index.h"
#include "task/cache_names.h"
#include "task/cache_store.h"
#include "util/file_id.h"
#include "util/files.h"

namespace task {
namespace {

// The names whose records must stay: the kept files in the folder, and the
// gone ones whose put-back a present kept file's placed record leads to.
std::set<std::string> NamesToKeep(const CacheIndexFiles& read) {
  std::set<std::string> keep(read.keptFiles.begin(), read.keptFiles.end());
  std::vector<const KeptEntry*> present;
  for (const KeptEntry& e : read.index.entries) {
    if (keep.contains(e.name) && e.placed.valid()) present.push_back(&e);
  }
  for (const KeptEntry& g : read.index.entries) {
    if (keep.contains(g.name) || !g.restored.valid()) continue;
    for (const KeptEntry* e : present) {
      if (g.source.Unchanged(e->placed)) {
        keep.insert(g.name);
        break;
      }
    }
  }
  return keep;
}

}  // namespace

base::Result<Compaction> CompactCacheIndex(const CacheStore& cache) {
  const std::string dir = cache.BackupFolder();
  base::Result<CacheIndexFiles> read = ReadCacheIndexFiles(dir);
  if (!read) return base::Unexpected(read.error());
  Compaction done;
  const std::set<std::string> keep = NamesToKeep(*read);
  std::map<std::string, bool> live;  // by run id
  for (const IndexFile& file : read->files) {
    if (!file.problems.empty()) continue;
    std::string bytes(kIndexHeader);
    bytes += '\n';
    int64_t dropped = 0;
    for (size_t i = 0; i < file.records.size(); ++i) {
      if (keep.contains(file.records[i].name)) {
        bytes += file.lines[i];
      } else {
        ++dropped;
      }
    }
    const bool empty = dropped == static_cast<int64_t>(file.records.size());
    if (dropped == 0 && !empty) continue;
    // Looked at only now, after the folder was listed: a run whose index
    // file was listed had locked its marker before making it, so a marker
    // that is not locked now is that of a run that has ended.
    const std::string run = file.name.substr(0, kRunIdLength);
    auto [it, fresh] = live.emplace(run, false);
    if (fresh) it->second = cache.RunIsLive(run);
    if (it->second) continue;
    const std::string path = platform::JoinPath(dir, file.name);
    base::Result<util::FileId> before = util::StatId(path);
    if (!before) {
      done.failures.push_back(before.error().text());
      continue;
    }
    if (!before->valid()) continue;  // compacted away by another process
    base::MaybeError e = empty ? util::RemoveFile(path)
                               : util::WriteFileReplacing(path, bytes, true);
    if (e) {
      done.failures.push_back(e->text());
      continue;
    }
    done.recordsDropped += dropped;
    done.bytesBefore += before->size;
    if (empty) {
      ++done.filesRemoved;
    } else {
      ++done.filesRewritten;
      done.bytesAfter += static_cast<int64_t>(bytes.size());
    }
  }
  return done;
}

void CompactCacheIndexAtStartUp(const CacheStore& cache) {
  base::Result<Compaction> done = CompactCacheIndex(cache);
  if (!done) {
    base::log::Warn("cache index compaction: " + done.error().text(),
                    {{"dir", cache.BackupFolder()}});
    return;
  }
  for (const std::string& f : done->failures) {
    base::log::Warn("cache index compaction: " + f +
                    "; the file is left as "
                    "it was");
  }
  if (done->filesRewritten == 0 && done->filesRemoved == 0) return;
  base::log::Info(
      "cache index compacted: records of kept files that are "
      "gone dropped",
      {{"dir", cache.BackupFolder()},
       {"records", std::to_string(done->recordsDropped)},
       {"rewritten", std::to_string(done->filesRewritten)},
       {"removed", std::to_string(done->filesRemoved)},
       {"bytesBefore", std::to_string(done->bytesBefore)},
       {"bytesAfter", std::to_string(done->bytesAfter)}});
}

}  // namespace task
