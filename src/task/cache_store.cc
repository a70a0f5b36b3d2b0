#include "task/cache_store.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "base/detached.h"
#include "base/log.h"
#include "platform/files.h"
#include "platform/folder_walk.h"
#include "platform/path_rules.h"
#include "platform/paths.h"
#include "task/cache_index.h"
#include "task/cache_names.h"
#include "util/file_id.h"
#include "util/files.h"

namespace task {
namespace {

using platform::ErrorKind;
using platform::File;

std::string Join(const std::string& dir, const std::string& name) {
  return platform::JoinPath(dir, name);
}

std::string BaseName(const std::string& path) {
  return std::string(platform::FileNameOf(path));
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Creates dir and any missing parents, each made durable by flushing the
// folder that holds it.
base::MaybeError MakeFolderDurably(const std::string& dir) {
  auto st = platform::Status(dir);
  if (st) {
    if (st->kind == platform::FileKind::kFolder) return std::nullopt;
    return base::Error("mkdir " + dir + ": a file of that name is in the way");
  }
  if (st.error().kind != ErrorKind::kNotFound) {
    return util::FileError("stat", dir, st.error());
  }
  std::string parent = util::DirOf(dir);
  if (parent == dir) return util::FileError("stat", dir, st.error());
  if (auto e = MakeFolderDurably(parent)) return e;
  // Another process may make it at the same time; its entry is flushed
  // below either way.
  if (auto e = platform::MakeFolder(dir); e && e->kind != ErrorKind::kExists) {
    return util::FileError("mkdir", dir, *e);
  }
  return util::SyncDir(parent);
}

// The state of this process's run. A run claims its id by creating its first
// file exclusively; names are then made from the id and the counter.
class Run {
 public:
  static Run& Get() {
    // Never destroyed: threads may still use it while the process exits.
    static Run* run = new Run;
    return *run;
  }

  std::mutex& mu() { return mu_; }

  // A fresh kept-file path in dir (the backup folder), after the run's index
  // file there exists. Needs mu().
  base::Result<std::string> NewKeptPathLocked(const std::string& dir,
                                              const std::string& markerDir) {
    if (auto e = MakeFolderDurably(dir)) return base::Unexpected(*e);
    // The marker is locked before the run keeps its first file: while it
    // is, every other process knows the run lives and holds what it kept.
    if (auto e = MakeFolderDurably(markerDir)) return base::Unexpected(*e);
    if (!markers_.contains(markerDir)) {
      if (auto e = ClaimMarkerLocked(markerDir)) return base::Unexpected(*e);
    }
    if (auto f = IndexFileLocked(dir); !f) return base::Unexpected(f.error());
    for (;;) {
      auto n = NextLocked();
      if (!n) return base::Unexpected(n.error());
      std::string path = Join(dir, KeptName(id_, *n));
      // The id makes the name new; a file there anyway (copied in from
      // elsewhere) is left alone.
      auto st = platform::LinkStatus(path);
      if (st) continue;
      if (st.error().kind == ErrorKind::kNotFound) return path;
      return base::Unexpected(util::FileError("lstat", path, st.error()));
    }
  }

  // A fresh thumbnail path in dir; sets *sweep when this call set up the
  // run's marker there. Needs mu().
  base::Result<std::string> NewThumbnailPathLocked(const std::string& dir,
                                                   bool* sweep) {
    *sweep = false;
    if (auto e = MakeFolderDurably(dir)) return base::Unexpected(*e);
    if (!markers_.contains(dir)) {
      if (auto e = ClaimMarkerLocked(dir)) return base::Unexpected(*e);
    }
    *sweep = swept_.insert(dir).second;
    auto n = NextLocked();
    if (!n) return base::Unexpected(n.error());
    return Join(dir, ThumbnailName(id_, *n));
  }

  const std::string& IdLocked() const { return id_; }

  // Locks the run's marker in markerDir unless the run holds it already.
  // Needs mu().
  base::MaybeError HoldMarkerLocked(const std::string& markerDir) {
    if (markers_.contains(markerDir)) return std::nullopt;
    if (auto e = MakeFolderDurably(markerDir)) return e;
    return ClaimMarkerLocked(markerDir);
  }

  // Appends whole record lines to the run's index in dir and, with flush,
  // flushes them together with every record written before without a flush
  // of its own; without, the lines wait for the next flush of that file.
  // After a failed write the file is given up (its torn last line is
  // ignored by readers) and the next record starts a new one. Needs mu().
  base::MaybeError AppendLocked(const std::string& dir,
                                const std::string& lines, bool flush) {
    base::Result<File*> file = IndexFileLocked(dir);
    if (!file) return file.error();
    OpenIndex& index = indexes_[dir];
    base::MaybeError e;
    if (auto we = (*file)->WriteAll(lines)) {
      e = util::FileError("write", index.path, *we);
    } else if (!flush) {
      index.unflushed = true;
    } else if (auto se = (*file)->Sync()) {
      e = util::FileError("fsync", index.path, *se);
    } else {
      index.unflushed = false;
    }
    if (e) ForgetIndexLocked(dir);
    return e;
  }

  // Flushes the index files that hold records written without a flush.
  // Needs mu().
  base::MaybeError FlushDeferredLocked() {
    base::MaybeError first;
    for (auto it = indexes_.begin(); it != indexes_.end();) {
      OpenIndex& index = it->second;
      ++it;
      if (!index.unflushed) continue;
      if (auto se = index.file.Sync()) {
        base::Error e = util::FileError("fsync", index.path, *se);
        if (!first) first = e;
        // Given up like after a failed write: the next record starts anew.
        indexes_.erase(std::prev(it));
      } else {
        index.unflushed = false;
      }
    }
    return first;
  }

  void Reset() {
    std::lock_guard<std::mutex> l(mu_);
    while (!indexes_.empty()) ForgetIndexLocked(indexes_.begin()->first);
    markers_.clear();
    swept_.clear();
    id_.clear();
    next_ = 0;
  }

 private:
  Run() = default;

  // Takes a run id when there is none yet.
  void EnsureIdLocked() {
    if (id_.empty()) id_ = NewRunId();
  }
  // Whether nothing has been made under the id yet, so that it can still be
  // exchanged for another.
  bool UnusedLocked() const {
    return next_ == 0 && indexes_.empty() && markers_.empty();
  }

  base::Result<uint64_t> NextLocked() {
    EnsureIdLocked();
    if (next_ >= kNamesPerRun) {
      return base::Unexpected("cache names of run " + id_ + " used up");
    }
    return next_++;
  }

  // Creates dir/name exclusively for this run, for appending. If the name is
  // taken and the id is still unused, takes another id and tries again.
  base::Result<File> CreateExclusiveLocked(
      const std::string& dir, std::string (*nameOf)(std::string_view, uint64_t),
      std::string* path) {
    for (int attempt = 0;; ++attempt) {
      EnsureIdLocked();
      const bool unused = UnusedLocked();
      auto n = NextLocked();
      if (!n) return base::Unexpected(n.error());
      *path = Join(dir, nameOf(id_, *n));
      platform::OsResult<File> f =
          File::Create(*path, {.exclusive = true, .append = true});
      if (f) return std::move(*f);
      if (f.error().kind == ErrorKind::kExists && unused && attempt < 3) {
        id_.clear();
        next_ = 0;
        continue;
      }
      return base::Unexpected(util::FileError("create", *path, f.error()));
    }
  }

  // The open index file of this run in dir, made (with its header, flushed,
  // and its folder entry flushed) when there is none or it was deleted or
  // moved away.
  base::Result<File*> IndexFileLocked(const std::string& dir) {
    if (auto it = indexes_.find(dir); it != indexes_.end()) {
      // The open file is the index while it has links and its name still
      // leads to it: a file moved away keeps its links.
      auto st = it->second.file.Status();
      auto named = platform::LinkStatus(it->second.path);
      if (st && st->links > 0 && named && named->device == st->device &&
          named->index == st->index) {
        return &it->second.file;
      }
      ForgetIndexLocked(dir);
    }
    std::string path;
    base::Result<File> file = CreateExclusiveLocked(dir, &IndexName, &path);
    if (!file) return base::Unexpected(file.error());
    std::string header(kIndexHeader);
    header += '\n';
    base::MaybeError e;
    if (auto we = file->WriteAll(header)) {
      e = util::FileError("write", path, *we);
    } else if (auto se = file->Sync()) {
      e = util::FileError("fsync", path, *se);
    }
    if (!e) e = util::SyncDir(dir);
    if (e) {
      file->Close();
      platform::RemoveFile(path);
      return base::Unexpected(*e);
    }
    OpenIndex& index = indexes_[dir];
    index = OpenIndex{std::move(*file), path};
    return &index.file;
  }

  // Records not flushed yet are flushed first (a file moved away or deleted
  // still takes them; a failure leaves them to the system's own writing).
  void ForgetIndexLocked(std::string dir) {
    auto it = indexes_.find(dir);
    if (it == indexes_.end()) return;
    if (it->second.unflushed) it->second.file.Sync();
    indexes_.erase(it);
  }

  // Sets up the run's marker in dir, locked for as long as the run lives.
  // It is made under a name the sweep does not look at and renamed once
  // locked, so that no sweep takes a starting run for an ended one.
  base::MaybeError ClaimMarkerLocked(const std::string& dir) {
    EnsureIdLocked();
    for (int attempt = 0;; ++attempt) {
      std::string fresh = Join(dir, NewRunMarkerName(id_));
      platform::OsResult<File> f = File::Create(fresh, {.exclusive = true});
      if (!f) {
        if (f.error().kind == ErrorKind::kExists && UnusedLocked() &&
            attempt < 3) {
          id_ = NewRunId();
          continue;
        }
        return util::FileError("create", fresh, f.error());
      }
      std::string marker = Join(dir, RunMarkerName(id_));
      if (auto e = f->TryLock()) {
        f->Close();
        platform::RemoveFile(fresh);
        return util::FileError("lock", fresh, *e);
      }
      if (auto e = platform::Rename(fresh, marker)) {
        f->Close();
        platform::RemoveFile(fresh);
        return util::FileError("rename", marker, *e);
      }
      markers_[dir] = std::move(*f);
      return std::nullopt;
    }
  }

  std::mutex mu_;
  // State below is protected by mu_.
  std::string id_;     // empty until the run needs one
  uint64_t next_ = 0;  // the counter shared by the run's names
  struct OpenIndex {
    File file;
    std::string path;
    bool unflushed = false;  // records written since the last flush
  };
  std::map<std::string, OpenIndex> indexes_;  // by backup folder
  std::map<std::string, File> markers_;       // thumbnail folder -> marker
  std::set<std::string> swept_;  // thumbnail folders swept by this run
};

// Appends to the run's index in dir, after the run's marker in markerDir
// (the thumbnail folder) is locked.
base::MaybeError Append(const std::string& markerDir, const std::string& dir,
                        const std::string& lines, bool flush = true) {
  Run& run = Run::Get();
  std::lock_guard<std::mutex> l(run.mu());
  // Also a run that only records (a put-back, a result placed over an
  // earlier run's kept file) locks its marker before its first index file
  // exists: a compaction rewrites only the files of runs that have ended.
  if (auto e = run.HoldMarkerLocked(markerDir)) return e;
  return run.AppendLocked(dir, lines, flush);
}

// The kept file's name, checked: only names this store made are acted on.
base::Result<std::string> KeptNameOf(const std::string& keptPath) {
  std::string name = BaseName(keptPath);
  if (!IsKeptName(name)) {
    return base::Unexpected(keptPath + ": not the name of a kept file");
  }
  return name;
}

// Deletes the thumbnails of ended runs in dir, and their markers.
void SweepEndedRuns(const std::string& dir, const std::string& ownRun) {
  platform::OsResult<platform::FolderListing> listing =
      platform::Folder::Open(dir, false).and_then([](platform::Folder f) {
        return f.Read();
      });
  if (!listing) {
    base::log::Warn("thumbnail sweep: " + listing.error().text, {{"dir", dir}});
    return;
  }
  const std::vector<std::string>& names = listing->names;
  for (const std::string& name : names) {
    std::string_view run = RunOfMarker(name);
    if (run.empty() || run == ownRun) continue;
    std::string marker = Join(dir, name);
    platform::OsResult<File> f = File::OpenForUpdate(marker);
    if (!f) continue;
    // Held by a live run (or by another sweep): not ours to clean.
    if (f->TryLock()) continue;
    for (const std::string& other : names) {
      if (RunOfThumbnail(other) == run) util::RemoveFile(Join(dir, other));
    }
    util::RemoveFile(marker);
  }
}

// The threads that run kept copies for StartKeepFile: started as jobs come
// and more are waiting than threads are idle, up to kMaxThreads, then kept
// for the next jobs (a thread start per kept copy costs as much as a small
// copy).
class KeepThreads {
 public:
  static KeepThreads& Get() {
    // Never destroyed: its threads wait on it while the process exits.
    static KeepThreads* threads = new KeepThreads;
    return *threads;
  }

  // Runs job on a thread of the pool, or here when none can be started and
  // none is there to take it.
  void Run(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> l(mu_);
      jobs_.push_back(std::move(job));
      if (jobs_.size() <= idle_ || threads_ >= kMaxThreads) {
        ready_.notify_one();
        return;
      }
      ++threads_;
    }
    try {
      base::RunDetached([this] { Serve(); });
      return;
    } catch (const std::exception& e) {
      base::log::Warn(std::string("no thread for a kept copy: ") + e.what());
    }
    std::deque<std::function<void()>> mine;
    {
      std::lock_guard<std::mutex> l(mu_);
      --threads_;
      // Another thread of the pool takes the jobs; without one they run here.
      if (threads_ > 0) {
        ready_.notify_one();
        return;
      }
      mine.swap(jobs_);
    }
    for (auto& j : mine) j();
  }

 private:
  static constexpr size_t kMaxThreads = 8;

  KeepThreads() = default;

  void Serve() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> l(mu_);
        ++idle_;
        ready_.wait(l, [this] { return !jobs_.empty(); });
        --idle_;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable ready_;
  // Guarded by mu_:
  std::deque<std::function<void()>> jobs_;
  size_t idle_ = 0;     // threads waiting for a job
  size_t threads_ = 0;  // threads started (they never end)
};

}  // namespace

std::string CacheStore::BackupFolder() const { return Join(folder_, "backup"); }

std::string CacheStore::ThumbnailFolder() const {
  return Join(folder_, "thumbnail");
}

std::vector<std::string> CacheStore::CacheOnlyFolders() const {
  if (folder_.empty()) return {BackupFolder(), ThumbnailFolder()};
  return {folder_};
}

base::Result<std::string> CacheStore::KeepFile(const std::string& imagePath,
                                               KeptKind kind) const {
  // Recorded absolute, so that a put-back from any folder writes where the
  // image was (links not resolved: the spelling the system resolved here).
  auto absolute = platform::AbsolutePath(imagePath);
  if (!absolute) {
    return base::Unexpected(
        util::FileError("absolute path of", imagePath, absolute.error()));
  }
  const std::string dir = BackupFolder();
  Run& run = Run::Get();
  std::string kept;
  {
    std::lock_guard<std::mutex> l(run.mu());
    base::Result<std::string> path =
        run.NewKeptPathLocked(dir, ThumbnailFolder());
    if (!path) return path;
    kept = std::move(*path);
  }
  // The identity of what was copied is recorded only when the file did not
  // change during the copy.
  base::Result<util::FileId> before = util::StatIdFollow(imagePath);
  if (!before) return base::Unexpected(before.error());
  if (auto e = util::CopyFileDurably(imagePath, kept)) {
    return base::Unexpected(*e);
  }
  base::Result<util::FileId> after = util::StatIdFollow(imagePath);
  IndexRecord record;
  record.type = IndexRecord::Type::kKept;
  record.timeNs = NowNs();
  record.name = BaseName(kept);
  record.kind = kind;
  record.imagePath = *absolute;
  if (after && before->Unchanged(*after)) record.id = *before;
  if (auto e = Append(ThumbnailFolder(), dir, FormatIndexRecord(record))) {
    // Without its record nobody could tell what the copy is of.
    util::RemoveFile(kept);
    return base::Unexpected(*e);
  }
  return kept;
}

std::future<base::Result<std::string>> CacheStore::StartKeepFile(
    const std::string& imagePath, KeptKind kind,
    std::function<void(const std::string&)> onKept) const {
  auto keep = std::make_shared<std::packaged_task<base::Result<std::string>()>>(
      [store = *this, imagePath, kind, onKept]() -> base::Result<std::string> {
        try {
          base::Result<std::string> kept = store.KeepFile(imagePath, kind);
          if (kept && onKept) onKept(*kept);
          return kept;
        } catch (const std::exception& e) {
          return base::Unexpected(std::string("keep ") + imagePath + ": " +
                                  e.what());
        }
      });
  std::future<base::Result<std::string>> done = keep->get_future();
  KeepThreads::Get().Run([keep] { (*keep)(); });
  return done;
}

base::MaybeError CacheStore::RecordPlaced(const std::string& keptPath,
                                          const util::FileId& placed,
                                          bool flushNow) const {
  base::Result<std::string> name = KeptNameOf(keptPath);
  if (!name) return name.error();
  IndexRecord record;
  record.type = IndexRecord::Type::kPlaced;
  record.timeNs = NowNs();
  record.name = *name;
  record.id = placed;
  return Append(ThumbnailFolder(), util::DirOf(keptPath),
                FormatIndexRecord(record), flushNow);
}

base::MaybeError FlushDeferredRecords() {
  Run& run = Run::Get();
  std::lock_guard<std::mutex> l(run.mu());
  return run.FlushDeferredLocked();
}

base::Result<PutBack> CacheStore::PutBackKeptReporting(
    const std::string& keptPath, const std::string& imagePath) const {
  base::Result<std::string> name = KeptNameOf(keptPath);
  if (!name) return base::Unexpected(name.error());
  if (auto e = util::CopyFileDurably(keptPath, imagePath)) {
    return base::Unexpected(*e);
  }
  // The file is back; nothing below may undo that or report it as failed.
  PutBack result;
  if (base::Result<util::FileId> now = util::StatId(imagePath)) {
    result.restored = *now;
  } else {
    result.leftover = now.error();
  }
  base::MaybeError removed = util::RemoveFile(keptPath);
  std::string lines;
  IndexRecord record;
  record.timeNs = NowNs();
  record.name = *name;
  if (result.restored.valid()) {
    record.type = IndexRecord::Type::kRestored;
    record.id = result.restored;
    lines += FormatIndexRecord(record);
  }
  if (!removed) {
    record.type = IndexRecord::Type::kDropped;
    record.id = util::FileId{};
    lines += FormatIndexRecord(record);
  }
  base::MaybeError recorded;
  if (!lines.empty()) {
    recorded = Append(ThumbnailFolder(), util::DirOf(keptPath), lines);
  }
  if (!result.leftover) result.leftover = removed ? removed : recorded;
  return result;
}

base::MaybeError CacheStore::PutBackKept(const std::string& keptPath,
                                         const std::string& imagePath) const {
  base::Result<PutBack> done = PutBackKeptReporting(keptPath, imagePath);
  if (!done) return done.error();
  if (done->leftover) {
    base::log::Warn("put back: " + done->leftover->text(),
                    {{"path", imagePath}, {"kept", keptPath}});
  }
  return std::nullopt;
}

base::MaybeError CacheStore::DropKept(const std::string& keptPath) const {
  base::Result<std::string> name = KeptNameOf(keptPath);
  if (!name) return name.error();
  if (auto e = util::RemoveFile(keptPath)) return e;
  IndexRecord record;
  record.type = IndexRecord::Type::kDropped;
  record.timeNs = NowNs();
  record.name = *name;
  return Append(ThumbnailFolder(), util::DirOf(keptPath),
                FormatIndexRecord(record));
}

base::Result<std::string> CacheStore::NewThumbnailPath(
    const std::string& imagePath) const {
  const std::string dir = ThumbnailFolder();
  Run& run = Run::Get();
  bool sweep = false;
  std::string ownRun;
  base::Result<std::string> path;
  {
    std::lock_guard<std::mutex> l(run.mu());
    path = run.NewThumbnailPathLocked(dir, &sweep);
    ownRun = run.IdLocked();
  }
  if (path && sweep) SweepEndedRuns(dir, ownRun);
  return path;
}

bool CacheStore::RunIsLive(std::string_view run) const {
  const std::string marker =
      Join(ThumbnailFolder(), RunMarkerName(std::string(run)));
  platform::OsResult<File> f = File::OpenForUpdate(marker);
  if (!f) {
    // No marker: the run has ended (and was swept) or never kept a file.
    // Anything else cannot prove that it ended.
    return f.error().kind != ErrorKind::kNotFound &&
           f.error().kind != ErrorKind::kNotFolder;
  }
  // The lock, if this takes it, goes with the File at once.
  platform::MaybeOsError e = f->TryLock();
  return e.has_value();
}

base::Result<std::string> CacheStore::OtherLiveRunHolding(
    const std::vector<std::string>& canonicalPaths) const {
  const std::string dir = BackupFolder();
  // The other live runs, told by their markers: a run locks its marker
  // before it keeps its first file (and makes its index), so a run with no
  // marker here holds nothing. The thumbnail folder is small (thumbnails of
  // live runs only), where the backup folder holds every kept file: it is
  // not listed at all while no other run lives, which is nearly always.
  const std::string markers = ThumbnailFolder();
  platform::OsResult<platform::FolderListing> listing =
      platform::Folder::Open(markers, false).and_then([](platform::Folder f) {
        return f.Read();
      });
  if (!listing) {
    // No marker folder: no run has kept a file in this cache folder.
    if (listing.error().kind == ErrorKind::kNotFound) return std::string();
    return base::Unexpected("list " + markers + ": " + listing.error().text);
  }
  std::string own;
  {
    Run& run = Run::Get();
    std::lock_guard<std::mutex> l(run.mu());
    own = run.IdLocked();
  }
  // A run that has ended never lives again (ids are never reused), so each
  // is looked at once per process.
  static std::mutex endedMu;
  static auto* ended = new std::set<std::string>;  // guarded by endedMu
  std::set<std::string> live;
  for (const std::string& name : listing->names) {
    std::string run(RunOfMarker(name));
    if (run.empty() || run == own || live.contains(run)) continue;
    {
      std::lock_guard<std::mutex> l(endedMu);
      if (ended->contains(run)) continue;
    }
    if (RunIsLive(run)) {
      live.insert(run);
    } else {
      std::lock_guard<std::mutex> l(endedMu);
      ended->insert(run);
    }
  }
  if (live.empty()) return std::string();
  base::Result<CacheIndex> index = ReadCacheIndex(dir);
  if (!index) return base::Unexpected(index.error());
  std::vector<std::string> keys;
  std::vector<util::FileId> now;
  for (const std::string& p : canonicalPaths) {
    keys.push_back(platform::NameKey(p));
    base::Result<util::FileId> id = util::StatId(p);
    now.push_back(id ? *id : util::FileId{});
  }
  for (const KeptEntry& e : index->entries) {
    std::string run = e.name.substr(0, kRunIdLength);
    if (e.dropped || !live.contains(run)) continue;
    base::Result<util::FileId> kept = util::StatId(Join(dir, e.name));
    if (!kept || !kept->valid()) continue;  // nothing left to protect
    // The image path as that run wrote it, in the form ours are in.
    base::Result<std::string> canonical = util::CanonicalPath(e.imagePath);
    const std::string key =
        platform::NameKey(canonical ? *canonical : e.imagePath);
    for (size_t i = 0; i < keys.size(); ++i) {
      if (key == keys[i] || e.placed.SameFile(now[i])) return run;
    }
  }
  return std::string();
}

base::Result<std::string> CacheStore::KeptPathProvingPlaced(
    const std::string& canonicalPath, const util::FileId& now) const {
  if (!now.valid()) return std::string();
  const std::string dir = BackupFolder();
  base::Result<CacheIndex> index = ReadCacheIndex(dir);
  if (!index) return base::Unexpected(index.error());
  std::string own;
  {
    Run& run = Run::Get();
    std::lock_guard<std::mutex> l(run.mu());
    own = run.IdLocked();
  }
  const std::string key = platform::NameKey(canonicalPath);
  // Newest first: the latest placement at a path is the one that can match.
  for (auto it = index->entries.rbegin(); it != index->entries.rend(); ++it) {
    const KeptEntry& e = *it;
    if (e.dropped || e.restored.valid() || !e.placed.valid()) continue;
    if (!e.placed.Unchanged(now)) continue;
    const std::string run = e.name.substr(0, kRunIdLength);
    if (run == own || RunIsLive(run)) continue;
    base::Result<std::string> canonical = util::CanonicalPath(e.imagePath);
    if (platform::NameKey(canonical ? *canonical : e.imagePath) != key) {
      continue;
    }
    const std::string kept = Join(dir, e.name);
    base::Result<util::FileId> held = util::StatId(kept);
    if (!held || !held->valid()) continue;  // nothing to go back to
    return kept;
  }
  return std::string();
}

void StartNewRunForTesting() { Run::Get().Reset(); }

}  // namespace task
