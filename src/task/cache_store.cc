#include "task/cache_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include "app/settings.h"
#include "base/log.h"
#include "task/cache_index.h"
#include "task/cache_names.h"
#include "util/files.h"

namespace task {
namespace {

namespace fs = std::filesystem;

std::string Join(const std::string& dir, const std::string& name) {
  return (fs::path(dir) / name).string();
}

std::string BaseName(const std::string& path) {
  return fs::path(path).filename().string();
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

base::MaybeError WriteAll(int fd, std::string_view bytes,
                          const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::FileError("write", path, errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return std::nullopt;
}

// Creates dir and any missing parents, each made durable by flushing the
// folder that holds it.
base::MaybeError MakeFolderDurably(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return base::Error("mkdir " + dir + ": a file of that name is in the way");
  }
  if (errno != ENOENT) return util::FileError("stat", dir, errno);
  std::string parent = util::DirOf(dir);
  if (parent == dir) return util::FileError("stat", dir, ENOENT);
  if (auto e = MakeFolderDurably(parent)) return e;
  // Another process may make it at the same time; its entry is flushed
  // below either way.
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
    return util::FileError("mkdir", dir, errno);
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
  base::Result<std::string> NewKeptPathLocked(const std::string& dir) {
    if (auto e = MakeFolderDurably(dir)) return base::Unexpected(*e);
    if (auto fd = IndexFdLocked(dir); !fd) return base::Unexpected(fd.error());
    for (;;) {
      auto n = NextLocked();
      if (!n) return base::Unexpected(n.error());
      std::string path = Join(dir, KeptName(id_, *n));
      // The id makes the name new; a file there anyway (copied in from
      // elsewhere) is left alone.
      struct stat st;
      if (::lstat(path.c_str(), &st) == 0) continue;
      if (errno == ENOENT) return path;
      return base::Unexpected(util::FileError("lstat", path, errno));
    }
  }

  // A fresh thumbnail path in dir; sets *sweep when this call set up the
  // run's marker there. Needs mu().
  base::Result<std::string> NewThumbnailPathLocked(const std::string& dir,
                                                   bool* sweep) {
    *sweep = false;
    if (auto e = MakeFolderDurably(dir)) return base::Unexpected(*e);
    if (!markerFds_.contains(dir)) {
      if (auto e = ClaimMarkerLocked(dir)) return base::Unexpected(*e);
      *sweep = true;
    }
    auto n = NextLocked();
    if (!n) return base::Unexpected(n.error());
    return Join(dir, ThumbnailName(id_, *n));
  }

  const std::string& idLocked() const { return id_; }

  // Appends whole record lines to the run's index in dir and flushes them.
  // After a failed write the file is given up (its torn last line is
  // ignored by readers) and the next record starts a new one. Needs mu().
  base::MaybeError AppendLocked(const std::string& dir,
                                const std::string& lines) {
    base::Result<int> fd = IndexFdLocked(dir);
    if (!fd) return fd.error();
    const std::string path = indexes_[dir].path;
    base::MaybeError e = WriteAll(*fd, lines, path);
    if (!e && ::fsync(*fd) != 0) e = util::FileError("fsync", path, errno);
    if (e) ForgetIndexLocked(dir);
    return e;
  }

  void Reset() {
    std::lock_guard<std::mutex> l(mu_);
    while (!indexes_.empty()) ForgetIndexLocked(indexes_.begin()->first);
    for (auto& [dir, fd] : markerFds_) ::close(fd);
    markerFds_.clear();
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
    return next_ == 0 && indexes_.empty() && markerFds_.empty();
  }

  base::Result<uint64_t> NextLocked() {
    EnsureIdLocked();
    if (next_ >= kNamesPerRun) {
      return base::Unexpected("cache names of run " + id_ + " used up");
    }
    return next_++;
  }

  // Creates dir/name exclusively for this run. If the name is taken and the
  // id is still unused, takes another id and tries again.
  base::Result<int> CreateExclusiveLocked(
      const std::string& dir, std::string (*nameOf)(std::string_view, uint64_t),
      std::string* path) {
    for (int attempt = 0;; ++attempt) {
      EnsureIdLocked();
      const bool unused = UnusedLocked();
      auto n = NextLocked();
      if (!n) return base::Unexpected(n.error());
      *path = Join(dir, nameOf(id_, *n));
      int fd = ::open(path->c_str(),
                      O_RDWR | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0666);
      if (fd >= 0) return fd;
      if (errno == EEXIST && unused && attempt < 3) {
        id_.clear();
        next_ = 0;
        continue;
      }
      return base::Unexpected(util::FileError("create", *path, errno));
    }
  }

  // The open index file of this run in dir, made (with its header, flushed,
  // and its folder entry flushed) when there is none or it was deleted.
  base::Result<int> IndexFdLocked(const std::string& dir) {
    if (auto it = indexes_.find(dir); it != indexes_.end()) {
      struct stat st;
      if (::fstat(it->second.fd, &st) == 0 && st.st_nlink > 0) {
        return it->second.fd;
      }
      ForgetIndexLocked(dir);
    }
    std::string path;
    base::Result<int> fd = CreateExclusiveLocked(dir, &IndexName, &path);
    if (!fd) return fd;
    std::string header(kIndexHeader);
    header += '\n';
    base::MaybeError e = WriteAll(*fd, header, path);
    if (!e && ::fsync(*fd) != 0) e = util::FileError("fsync", path, errno);
    if (!e) e = util::SyncDir(dir);
    if (e) {
      ::close(*fd);
      ::unlink(path.c_str());
      return base::Unexpected(*e);
    }
    indexes_[dir] = {*fd, path};
    return fd;
  }

  void ForgetIndexLocked(std::string dir) {
    if (auto it = indexes_.find(dir); it != indexes_.end()) {
      ::close(it->second.fd);
      indexes_.erase(it);
    }
  }

  // Sets up the run's marker in dir, locked for as long as the run lives.
  // It is made under a name the sweep does not look at and renamed once
  // locked, so that no sweep takes a starting run for an ended one.
  base::MaybeError ClaimMarkerLocked(const std::string& dir) {
    EnsureIdLocked();
    for (int attempt = 0;; ++attempt) {
      std::string fresh = Join(dir, NewRunMarkerName(id_));
      int fd =
          ::open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0) {
        if (errno == EEXIST && UnusedLocked() && attempt < 3) {
          id_ = NewRunId();
          continue;
        }
        return util::FileError("create", fresh, errno);
      }
      std::string marker = Join(dir, RunMarkerName(id_));
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        base::Error e = util::FileError("lock", fresh, errno);
        ::close(fd);
        ::unlink(fresh.c_str());
        return e;
      }
      if (::rename(fresh.c_str(), marker.c_str()) != 0) {
        base::Error e = util::FileError("rename", marker, errno);
        ::close(fd);
        ::unlink(fresh.c_str());
        return e;
      }
      markerFds_[dir] = fd;
      return std::nullopt;
    }
  }

  std::mutex mu_;
  // State below is protected by mu_.
  std::string id_;     // empty until the run needs one
  uint64_t next_ = 0;  // the counter shared by the run's names
  struct OpenIndex {
    int fd;
    std::string path;
  };
  std::map<std::string, OpenIndex> indexes_;  // by backup folder
  std::map<std::string, int> markerFds_;      // thumbnail folder -> marker
};

base::MaybeError Append(const std::string& dir, const std::string& lines) {
  Run& run = Run::Get();
  std::lock_guard<std::mutex> l(run.mu());
  return run.AppendLocked(dir, lines);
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
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) {
    base::log::Warn("thumbnail sweep: " + ec.message(), {{"dir", dir}});
    return;
  }
  for (const std::string& name : names) {
    std::string_view run = RunOfMarker(name);
    if (run.empty() || run == ownRun) continue;
    std::string marker = Join(dir, name);
    int fd = ::open(marker.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) continue;
    // Held by a live run (or by another sweep): not ours to clean.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    for (const std::string& other : names) {
      if (RunOfThumbnail(other) == run) util::RemoveFile(Join(dir, other));
    }
    util::RemoveFile(marker);
    ::close(fd);
  }
}

}  // namespace

std::string BackupFolder() {
  return Join(app::GetSettings().CacheDir, "backup");
}

std::string ThumbnailFolder() {
  return Join(app::GetSettings().CacheDir, "thumbnail");
}

base::Result<std::string> KeepFile(const std::string& imagePath,
                                   KeptKind kind) {
  const std::string dir = BackupFolder();
  Run& run = Run::Get();
  std::string kept;
  {
    std::lock_guard<std::mutex> l(run.mu());
    base::Result<std::string> path = run.NewKeptPathLocked(dir);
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
  record.imagePath = imagePath;
  if (after && before->Unchanged(*after)) record.id = *before;
  if (auto e = Append(dir, FormatIndexRecord(record))) {
    // Without its record nobody could tell what the copy is of.
    util::RemoveFile(kept);
    return base::Unexpected(*e);
  }
  return kept;
}

base::MaybeError RecordPlaced(const std::string& keptPath,
                              const util::FileId& placed) {
  base::Result<std::string> name = KeptNameOf(keptPath);
  if (!name) return name.error();
  IndexRecord record;
  record.type = IndexRecord::Type::kPlaced;
  record.timeNs = NowNs();
  record.name = *name;
  record.id = placed;
  return Append(util::DirOf(keptPath), FormatIndexRecord(record));
}

base::Result<PutBack> PutBackKeptReporting(const std::string& keptPath,
                                           const std::string& imagePath) {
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
  if (!lines.empty()) recorded = Append(util::DirOf(keptPath), lines);
  if (!result.leftover) result.leftover = removed ? removed : recorded;
  return result;
}

base::MaybeError PutBackKept(const std::string& keptPath,
                             const std::string& imagePath) {
  base::Result<PutBack> done = PutBackKeptReporting(keptPath, imagePath);
  if (!done) return done.error();
  if (done->leftover) {
    base::log::Warn("put back: " + done->leftover->text(),
                    {{"path", imagePath}, {"kept", keptPath}});
  }
  return std::nullopt;
}

base::MaybeError DropKept(const std::string& keptPath) {
  base::Result<std::string> name = KeptNameOf(keptPath);
  if (!name) return name.error();
  if (auto e = util::RemoveFile(keptPath)) return e;
  IndexRecord record;
  record.type = IndexRecord::Type::kDropped;
  record.timeNs = NowNs();
  record.name = *name;
  return Append(util::DirOf(keptPath), FormatIndexRecord(record));
}

base::Result<std::string> NewThumbnailPath(const std::string& imagePath) {
  const std::string dir = ThumbnailFolder();
  Run& run = Run::Get();
  bool sweep = false;
  std::string ownRun;
  base::Result<std::string> path;
  {
    std::lock_guard<std::mutex> l(run.mu());
    path = run.NewThumbnailPathLocked(dir, &sweep);
    ownRun = run.idLocked();
  }
  if (path && sweep) SweepEndedRuns(dir, ownRun);
  return path;
}

void StartNewRunForTesting() { Run::Get().Reset(); }

}  // namespace task
