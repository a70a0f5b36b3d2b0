#include "util/files.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "base/log.h"
#include "platform/files.h"
#include "platform/path_rules.h"
#include "platform/platform.h"
#include "util/files_testing.h"

namespace util {
namespace {

using platform::ErrorKind;
using platform::File;

// The call that flushes a folder; tests replace it to make it fail.
std::atomic<DirSyncFn> g_dir_sync{nullptr};
// Called between a guarded replacement's check and its placing step.
std::atomic<BeforePlaceFn> g_before_place{nullptr};

// After the rename the replacement has happened: a folder that cannot be
// flushed only weakens its durability across a power loss. Callers must not
// take the placed file for a failure (they would act as if the target still
// held its old content), so the flush error becomes a warning.
void SyncDirAfterRename(const std::string& target) {
  if (auto e = SyncDir(DirOf(target))) {
    base::log::Warn("replaced, but the folder could not be flushed",
                    {{"path", target}, {"error", e->text()}});
  }
}

// Creates dir with its missing parents.
base::MaybeError MakeFolders(const std::string& dir) {
  // Tries the deepest folder first and climbs only on kNotFound. With just "a" present, "a/b/c"
  // fails, the recursion makes "a/b", and the second attempt makes "a/b/c". The recursion ends
  // where DirOf returns its own argument, as for "/" or ".".
  platform::MaybeOsError e = platform::MakeFolder(dir);
  if (e && e->kind == ErrorKind::kNotFound) {
    const std::string parent = DirOf(dir);
    if (parent != dir) {
      if (auto pe = MakeFolders(parent)) return pe;
      e = platform::MakeFolder(dir);
    }
  }
  // Made meanwhile by someone else, or there all along: the open that
  // follows tells a file in the way.
  if (e && e->kind != ErrorKind::kExists) return FileError("mkdir", dir, *e);
  return std::nullopt;
}

// Creates the folder of dstPath with its parents when it does not exist.
// Other status errors are left for the open that follows to report.
base::MaybeError EnsureParent(const std::string& dstPath) {
  std::string dir = DirOf(dstPath);
  auto st = platform::Status(dir);
  if (!st && st.error().kind == ErrorKind::kNotFound) return MakeFolders(dir);
  return std::nullopt;
}

// Copies every byte from in to out. sizeHint is the size the source had
// (-1: not known): a small file's copy takes a buffer of about its size, not
// a large one that is allocated, zeroed and given back each time. The copy
// still reads to the end, whatever the file has grown to.
base::MaybeError CopyBytes(File& in, const std::string& inPath, File& out,
                           const std::string& outPath, int64_t sizeHint = -1) {
  constexpr int64_t kMax = 256 * 1024;
  const size_t size = static_cast<size_t>(
      sizeHint < 0 ? kMax : std::clamp<int64_t>(sizeHint + 1, 4096, kMax));
  std::unique_ptr<char[]> buf(new char[size]);
  for (;;) {
    platform::OsResult<size_t> r = in.Read(buf.get(), size);
    if (!r) return FileError("read", inPath, r.error());
    if (*r == 0) return std::nullopt;
    if (auto e = out.WriteAll(std::string_view(buf.get(), *r))) {
      return FileError("write", outPath, *e);
    }
  }
}

}  // namespace

base::Error FileError(std::string_view op, const std::string& path,
                      const platform::OsError& err) {
  return platform::ToError(op, path, err);
}

std::string DirOf(const std::string& path) { return platform::DirOf(path); }

base::MaybeError CopyFile(const std::string& srcPath,
                          const std::string& dstPath) {
  // The source is opened before anything is created, so a missing source leaves no new folder and
  // does not truncate an existing target.
  platform::OsResult<File> in = File::OpenForReading(srcPath);
  if (!in) return FileError("open", srcPath, in.error());
  if (auto e = EnsureParent(dstPath)) return e;
  platform::OsResult<File> out =
      File::Create(dstPath, {.exclusive = false, .mode = 0777});
  if (!out) return FileError("open", dstPath, out.error());
  return CopyBytes(*in, srcPath, *out, dstPath);
}

base::MaybeError SyncFile(const std::string& path) {
  if (auto e = platform::SyncFile(path)) return FileError("fsync", path, *e);
  return std::nullopt;
}

namespace {

// Flushes of one folder, shared between threads. A flush makes durable every
// change to the folder made before it started, so a caller that arrives
// while one runs waits for it to end and for the next one, which then serves
// every caller that arrived meanwhile: several files placed in one folder at
// once cost one or two flushes, not one each. Each caller still returns only
// after a flush that started after its call has ended, with that flush's
// outcome.
class FolderFlushes {
 public:
  static FolderFlushes& Get() {
    // Never destroyed: flushes may still run while the process exits.
    static FolderFlushes* flushes = new FolderFlushes;
    return *flushes;
  }

  platform::MaybeOsError Flush(const std::string& dir) {
    std::unique_lock<std::mutex> l(mu_);
    std::unique_ptr<Folder>& slot = folders_[dir];
    if (!slot) slot = std::make_unique<Folder>();
    Folder& f = *slot;
    ++f.users;
    // The first flush to start from now on covers this caller's changes.
    const uint64_t needed = f.started + 1;
    while (f.finished < needed) {
      if (f.running) {
        f.done.wait(l);
        continue;
      }
      f.running = true;
      const uint64_t mine = ++f.started;
      l.unlock();
      DirSyncFn hook = g_dir_sync.load();
      platform::MaybeOsError e = hook ? hook(dir) : platform::SyncFolder(dir);
      l.lock();
      f.running = false;
      f.finished = mine;
      f.outcome = std::move(e);
      f.done.notify_all();
    }
    platform::MaybeOsError outcome = f.outcome;
    // The folder is forgotten once nobody waits on it, so the map holds only
    // the folders being flushed now.
    if (--f.users == 0) folders_.erase(dir);
    return outcome;
  }

 private:
  struct Folder {
    uint64_t started = 0;   // flushes started
    uint64_t finished = 0;  // the number of the latest flush to end
    bool running = false;
    int users = 0;                   // callers in Flush for this folder
    platform::MaybeOsError outcome;  // of flush number `finished`
    std::condition_variable done;
  };
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<Folder>> folders_;  // guarded by mu_
};

}  // namespace

base::MaybeError SyncDir(const std::string& dir) {
  platform::MaybeOsError e = FolderFlushes::Get().Flush(dir);
  if (e) return FileError("fsync", dir, *e);
  return std::nullopt;
}

base::Result<bool> LinkOrCopy(const std::string& src, const std::string& dst) {
  platform::MaybeOsError linked = platform::Link(src, dst);
  if (!linked) return true;
  // Only a file system that cannot link leads to the copy. Any other failure, such as dst existing
  // already, is returned.
  if (linked->kind != ErrorKind::kNotSupported) {
    return base::Unexpected(FileError("link", dst, *linked));
  }
  platform::OsResult<File> in = File::OpenForReading(src);
  if (!in) return base::Unexpected(FileError("open", src, in.error()));
  // Exclusive creation keeps the link's promise in the copy path too: a dst that appeared in the
  // meantime is not overwritten.
  platform::OsResult<File> out = File::Create(dst, {.exclusive = true});
  if (!out) return base::Unexpected(FileError("open", dst, out.error()));
  if (auto e = CopyBytes(*in, src, *out, dst)) {
    // Closed before the removal, since Windows can refuse to delete an open file. The result of
    // the removal is ignored so that the caller gets the copy error that caused it.
    out->Close();
    platform::RemoveFile(dst);
    return base::Unexpected(*e);
  }
  return false;
}

base::MaybeError ReplaceFile(const std::string& tmp,
                             const std::string& target) {
  // The data must be on disk before the rename. In the other order a power loss could leave target
  // naming a file whose content was never written.
  if (auto e = SyncFile(tmp)) return e;
  if (auto e = platform::Rename(tmp, target)) {
    return FileError("rename", target, *e);
  }
  SyncDirAfterRename(target);
  return std::nullopt;
}

namespace {

// Just before a step that places a file: where another program's write
// would fall last.
void BeforePlacing(const std::string& target) {
  if (BeforePlaceFn hook = g_before_place.load()) hook(target);
}

// What is at a path against what a replacement expects there.
TargetFound Compare(const FileId& expected, const FileId& now) {
  if (!expected.valid()) {
    return now.valid() ? TargetFound::kAppeared : TargetFound::kExpected;
  }
  if (!now.valid()) return TargetFound::kGone;
  return expected.Unchanged(now) ? TargetFound::kExpected
                                 : TargetFound::kChanged;
}

base::Result<TargetFound> CheckTarget(const std::string& target,
                                      const FileId& expected) {
  auto now = StatId(target);
  if (!now) return base::Unexpected(now.error());
  return Compare(expected, *now);
}

// The last way: checked just before a rename that replaces. A file put at
// target between the two is replaced.
base::Result<TargetFound> CheckThenRename(const std::string& tmp,
                                          const std::string& target,
                                          const FileId& expected) {
  auto found = CheckTarget(target, expected);
  if (!found || *found != TargetFound::kExpected) return found;
  BeforePlacing(target);
  if (auto e = platform::Rename(tmp, target)) {
    return base::Unexpected(FileError("rename", target, *e));
  }
  SyncDirAfterRename(target);
  return TargetFound::kExpected;
}

// Places tmp at a target that must stay free.
base::Result<TargetFound> PlaceAtFree(const std::string& tmp,
                                      const std::string& target) {
  BeforePlacing(target);
  platform::MaybeOsError e = platform::RenameNoReplace(tmp, target);
  if (!e) {
    SyncDirAfterRename(target);
    return TargetFound::kExpected;
  }
  if (e->kind == ErrorKind::kExists) return TargetFound::kAppeared;
  if (e->kind != ErrorKind::kNotSupported) {
    return base::Unexpected(FileError("rename", target, *e));
  }
  // A new link refuses a taken name as well; tmp is then a second name.
  BeforePlacing(target);
  e = platform::Link(tmp, target);
  if (!e) {
    platform::RemoveFile(tmp);
    SyncDirAfterRename(target);
    return TargetFound::kExpected;
  }
  if (e->kind == ErrorKind::kExists) return TargetFound::kAppeared;
  if (e->kind != ErrorKind::kNotSupported) {
    return base::Unexpected(FileError("link", target, *e));
  }
  return CheckThenRename(tmp, target, FileId{});
}

// Places tmp over a target that must still hold expected.
base::Result<TargetFound> PlaceOver(const std::string& tmp,
                                    const std::string& target,
                                    const FileId& expected) {
  BeforePlacing(target);
  platform::MaybeOsError e = platform::Exchange(tmp, target);
  if (e && e->kind == ErrorKind::kNotSupported) {
    return CheckThenRename(tmp, target, expected);
  }
  if (e) {
    if (e->kind == ErrorKind::kNotFound) {
      // tmp is ours and there; the target went since the check.
      auto found = CheckTarget(target, expected);
      if (found && *found != TargetFound::kExpected) return found;
    }
    return base::Unexpected(FileError("exchange", target, *e));
  }
  // tmp now names what target held a moment ago.
  auto out = StatId(tmp);
  if (out && Compare(expected, *out) == TargetFound::kExpected) {
    platform::RemoveFile(tmp);
    SyncDirAfterRename(target);
    return TargetFound::kExpected;
  }
  // Not the file expected: somebody put it there after the check. It goes
  // back to its path, and the new file goes back to tmp.
  if (auto back = platform::Exchange(tmp, target)) {
    base::Error err = FileError("exchange back", target, *back);
    base::Error shown("a file put at " + target +
                      " during the replacement is now at " + tmp + " (" +
                      err.text() + ")");
    base::log::Error(shown.text());
    return base::Unexpected(shown);
  }
  if (!out) return base::Unexpected(out.error());
  return Compare(expected, *out);
}

}  // namespace

base::Result<TargetFound> ReplaceFileIfStill(const std::string& tmp,
                                             const std::string& target,
                                             const FileId& expected) {
  if (auto e = SyncFile(tmp)) return base::Unexpected(*e);
  auto found = CheckTarget(target, expected);
  if (!found || *found != TargetFound::kExpected) return found;
  if (!expected.valid()) return PlaceAtFree(tmp, target);
  return PlaceOver(tmp, target, expected);
}

std::string TempNameBeside(const std::string& dst) {
  // fetch_add returns the value before the addition, so the first name in process 4321 is
  // ".tmp-4321-1". The atomic counter gives concurrent callers different names, and using dst's
  // folder keeps the later rename within one file system.
  static std::atomic<uint64_t> counter{0};
  return platform::JoinPath(
      DirOf(dst), ".tmp-" + std::to_string(platform::ProcessId()) + "-" +
                      std::to_string(counter.fetch_add(1) + 1));
}

base::MaybeError CopyFileDurably(const std::string& srcPath,
                                 const std::string& dstPath) {
  platform::OsResult<File> in = File::OpenForReading(srcPath);
  if (!in) return FileError("open", srcPath, in.error());
  platform::OsResult<platform::FileStatus> st = in->Status();
  if (!st) return FileError("stat", srcPath, st.error());
  if (auto e = EnsureParent(dstPath)) return e;
  std::string tmp = TempNameBeside(dstPath);
  base::MaybeError err;
  {
    platform::OsResult<File> out =
        File::Create(tmp, {.exclusive = true, .mode = 0600});
    if (!out) return FileError("open", tmp, out.error());
    err = CopyBytes(*in, srcPath, *out, tmp, st->size);
    if (!err) {
      if (auto e = out->SetPermissions(st->mode))
        err = FileError("chmod", tmp, *e);
    }
    // After the last write, which would set the time again. The access time
    // is left as it is.
    if (!err) {
      if (auto e = out->SetModTime(st->mtimeNs)) {
        err = FileError("futimens", tmp, *e);
      }
    }
    if (!err) {
      if (auto e = out->Sync()) err = FileError("fsync", tmp, *e);
    }
  }
  if (!err) {
    if (auto e = platform::Rename(tmp, dstPath)) {
      err = FileError("rename", dstPath, *e);
    }
  }
  if (err) {
    platform::RemoveFile(tmp);
    return err;
  }
  SyncDirAfterRename(dstPath);
  return std::nullopt;
}

// Unlike the copying functions this does not create path's folder; when it is missing, creating
// the temporary file fails with an open error.
base::MaybeError WriteFileReplacing(const std::string& path,
                                    std::string_view bytes, bool durable) {
  std::string tmp = TempNameBeside(path);
  base::MaybeError err;
  {
    platform::OsResult<File> out = File::Create(tmp, {.exclusive = true});
    if (!out) return FileError("open", tmp, out.error());
    if (auto e = out->WriteAll(bytes)) err = FileError("write", tmp, *e);
    if (!err && durable) {
      if (auto e = out->Sync()) err = FileError("fsync", tmp, *e);
    }
  }
  if (!err) {
    if (auto e = platform::Rename(tmp, path)) {
      err = FileError("rename", path, *e);
    }
  }
  if (err) {
    platform::RemoveFile(tmp);
    return err;
  }
  // Without durable neither the file nor the folder is flushed. The replacement is still a single
  // rename, but it may not outlast a power loss.
  if (durable) SyncDirAfterRename(path);
  return std::nullopt;
}

base::MaybeError SetPermissions(const std::string& path, uint32_t mode) {
  if (auto e = platform::SetPermissions(path, mode)) {
    return FileError("chmod", path, *e);
  }
  return std::nullopt;
}

// Returns the previous hook, so a test can put it back when it is done.
DirSyncFn SetDirSyncForTesting(DirSyncFn fn) { return g_dir_sync.exchange(fn); }

BeforePlaceFn SetBeforePlaceForTesting(BeforePlaceFn fn) {
  return g_before_place.exchange(fn);
}

base::MaybeError RemoveFile(const std::string& path) {
  platform::MaybeOsError e = platform::RemoveFile(path);
  if (e && e->kind != ErrorKind::kNotFound) {
    return FileError("remove", path, *e);
  }
  return std::nullopt;
}

base::MaybeError WriteWholeFile(const std::string& path,
                                const std::string& bytes) {
  platform::OsResult<File> out = File::Create(path, {.exclusive = false});
  if (!out) return FileError("open", path, out.error());
  if (auto e = out->WriteAll(bytes)) return FileError("write", path, *e);
  // Closed explicitly because a write error can surface as late as the close, and a destructor
  // would have no way to return it.
  if (auto e = out->Close()) return FileError("close", path, *e);
  return std::nullopt;
}

base::Result<std::string> ReadWholeFile(const std::string& path,
                                        FileErrorFn describe) {
  platform::OsResult<File> in = File::OpenForReading(path);
  if (!in) return base::Unexpected(describe("open", path, in.error()));
  std::string bytes;
  char chunk[65536];
  for (;;) {
    platform::OsResult<size_t> n = in->Read(chunk, sizeof chunk);
    if (!n) return base::Unexpected(describe("read", path, n.error()));
    if (*n == 0) break;
    bytes.append(chunk, *n);
  }
  return bytes;
}

}  // namespace util
