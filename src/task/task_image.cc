#include "task/task_image.h"

#include <sstream>

#include "base/log.h"
#include "img/detect.h"
#include "img/png_encoder.h"
#include "img/thumbnail.h"
#include "task/cache_store.h"
#include "task/errors.h"
#include "task/file_names.h"
#include "task/output_claims.h"
#include "task/pipeline.h"
#include "task/thumbnail_maker.h"
#include "util/files.h"

namespace task {
namespace {

std::atomic<uint64_t> _uuid{0};

const CompressOptions& OptionsOf(const CompressOptions* option) {
  static const CompressOptions kNone;
  return option ? *option : kNone;
}

}  // namespace

TaskImage::TaskImage(NewKey, uint64_t id, std::string path, int64_t size)
    : ID(id), Path(std::move(path)), OriginalSize(size) {}

TaskImage::~TaskImage() { delete cold_.load(std::memory_order_acquire); }

std::shared_ptr<TaskImage> TaskImage::NewTaskImage(std::string path,
                                                   int64_t size) {
  uint64_t id = _uuid.fetch_add(1) + 1;
  return std::make_shared<TaskImage>(NewKey(), id, std::move(path), size);
}

TaskImage::Cold& TaskImage::cold() {
  Cold* c = cold_.load(std::memory_order_acquire);
  if (c != nullptr) return *c;
  auto fresh = std::make_unique<Cold>();
  if (cold_.compare_exchange_strong(c, fresh.get(), std::memory_order_acq_rel,
                                    std::memory_order_acquire)) {
    return *fresh.release();
  }
  return *c;  // made meanwhile by another thread
}

const std::string& TaskImage::CanonicalPath() const {
  const Cold* c = ColdIfMade();
  return c == nullptr || c->canonicalIsPath ? Path : c->canonicalPath;
}

void TaskImage::SetCanonicalPath(std::string canonical) {
  if (canonical == Path) return;
  Cold& c = cold();
  c.canonicalIsPath = false;
  c.canonicalPath = std::move(canonical);
}

TaskImage::State TaskImage::Snapshot() const {
  const Cold* c = ColdIfMade();
  if (c == nullptr) return State{};
  std::unique_lock<std::mutex> l(c->stateMu);
  // A backup on its way is waited for (its copy and flushes, never the
  // codec that runs meanwhile): the state then names it, as it would had it
  // been made before the codec started. It is recorded in the state before
  // it is ready.
  if (std::shared_future<base::Result<std::string>> pending = c->pendingBackup;
      pending.valid()) {
    l.unlock();
    pending.wait();
    l.lock();
  }
  return c->state;
}

bool TaskImage::IsCompressed() const {
  const Cold* c = ColdIfMade();
  if (c == nullptr) return false;
  std::lock_guard<std::mutex> l(c->stateMu);
  return c->state.IsCompressed;
}

int64_t TaskImage::CompressedSize() const {
  const Cold* c = ColdIfMade();
  if (c == nullptr) return 0;
  std::lock_guard<std::mutex> l(c->stateMu);
  return c->state.CompressedSize;
}

int64_t TaskImage::CompressedSizeIfCompressed() const {
  const Cold* c = ColdIfMade();
  if (c == nullptr) return 0;
  std::lock_guard<std::mutex> l(c->stateMu);
  return c->state.IsCompressed ? c->state.CompressedSize : 0;
}

OptionPtr TaskImage::Option() const {
  const Cold* c = ColdIfMade();
  if (c == nullptr) return nullptr;
  std::lock_guard<std::mutex> l(c->stateMu);
  return c->state.Option;
}

std::string TaskImage::OriginalImagePath() const {
  return PreviewSource(Snapshot());
}

std::string TaskImage::CompressedImagePath() const {
  State s = Snapshot();
  if (!s.IsCompressed) return "";
  return s.placed.outputPath;
}

bool TaskImage::SetOptionUnlessCompressed(OptionPtr option) {
  std::lock_guard<std::mutex> l(StateMu());
  if (state().IsCompressed) return false;
  state().Option = std::move(option);
  return true;
}

base::MaybeError TaskImage::Compress(const CacheStore& cache,
                                     OutputClaims* claims) {
  std::lock_guard<std::mutex> task(mu());
  return CompressLocked(cache, claims);
}

base::MaybeError TaskImage::CompressLocked(
    const CacheStore& cache, OutputClaims* claims,
    const std::function<void()>& codecDone) {
  State s = Snapshot();
  if (s.IsCompressed) return errorAlreadyCompressed();
  const CompressOptions& opt = OptionsOf(s.Option.get());
  auto format = img::DetectFileFormat(Path);  // not compressed: the original
  if (!format) return format.error();
  if (!IsSupportedSource(*format)) return errorFormatNotSupported();
  auto plan = PlanOutput(cache, Path, opt);
  if (!plan) return plan.error();
  if (claims) {
    if (auto e = claims->Claim(plan->outputPath, this)) return e;
  }
  bool placedResult = false;
  std::string replacedKept;
  // The copies kept for this run, made while the codec runs (it reads the
  // image, which nothing touches until both are on disk): the file the
  // result replaces and, in place, the image's backup.
  std::optional<std::future<base::Result<std::string>>> replacedKeep;
  std::shared_future<base::Result<std::string>> backupKeep;
  util::FileId replacedOf, backupOf;  // the files they copy, as found
  // A keep that failed because another program deleted or replaced its file
  // meanwhile is told by that: as the check before placing would tell it.
  auto keepError = [](const base::Error& e, const std::string& path,
                      const util::FileId& of, const base::Error& changed,
                      const base::Error& gone) {
    auto now = util::StatId(path);
    if (!now || of.Unchanged(*now)) return e;
    return now->valid() ? changed : gone;
  };
  // Waits for them; records their paths, returns the first failure.
  auto awaitKeeps = [&]() -> base::MaybeError {
    base::MaybeError first;
    if (replacedKeep) {
      base::Result<std::string> kept = replacedKeep->get();
      replacedKeep.reset();
      if (kept) {
        replacedKept = *kept;
      } else {
        first = keepError(kept.error(), plan->outputPath, replacedOf,
                          ErrorOutputPathChanged(), ErrorOutputPathChanged());
      }
    }
    if (backupKeep.valid()) {
      base::Result<std::string> kept = backupKeep.get();
      backupKeep = {};
      std::lock_guard<std::mutex> l(StateMu());
      cold().pendingBackup = {};
      if (kept) {
        state().backupPath = *kept;
      } else if (!first) {
        first = keepError(kept.error(), plan->sourcePath, backupOf,
                          ErrorSourceChanged(), ErrorSourceGone());
      }
    }
    return first;
  };
  // On every way out that places nothing: nothing was replaced, so the
  // copies made for this run go, and the claim is given back.
  auto undo = [&] {
    awaitKeeps();
    if (placedResult) return;
    if (!replacedKept.empty()) cache.DropKept(replacedKept);
    State now = Snapshot();
    if (!now.backupPath.empty() && !BackupPinned()) {
      cache.DropKept(now.backupPath);
      std::lock_guard<std::mutex> l(StateMu());
      state().backupPath.clear();
    }
    if (claims) claims->Release(plan->outputPath, this);
  };
  struct Guard {
    std::function<void()> f;
    ~Guard() { f(); }
  } guard{undo};

  auto before = util::StatId(plan->sourcePath);
  if (!before) return before.error();
  if (!before->valid() || !before->isRegular) {
    return base::Error("open " + Path + ": not a regular file");
  }
  // What the output path holds now: the result is placed only while it
  // still does.
  util::FileId atOutput = *before;
  if (plan->outputPath != plan->sourcePath) {
    // The result takes another file's place (a folder's file of the same
    // name, a WebP beside the image): keep that file first.
    auto there = util::StatId(plan->outputPath);
    if (!there) return there.error();
    atOutput = *there;
    if (there->valid()) {
      if (!there->isRegular) {
        return base::Error("output path " + plan->outputPath +
                           " is not a regular file");
      }
      replacedOf = *there;
      replacedKeep = cache.StartKeepFile(plan->outputPath, KeptKind::kReplaced);
    }
  }
  if (plan->inPlace) {
    if (BackupPinned()) return backup(cache);  // refused: an earlier copy stays
    backupOf = *before;
    // Recorded in the state as soon as it is made (this run holds the
    // task's lock meanwhile), so readers of the original can take it.
    backupKeep = cache
                     .StartKeepFile(Path, KeptKind::kBackup,
                                    [this](const std::string& kept) {
                                      std::lock_guard<std::mutex> l(StateMu());
                                      state().backupPath = kept;
                                    })
                     .share();
    std::lock_guard<std::mutex> l(StateMu());
    cold().pendingBackup = backupKeep;
  }
  PlaceOptions place;
  place.codecDone = codecDone;
  place.beforePlacing = [&]() -> base::MaybeError {
    // Both copies durable and recorded before the output path is touched.
    if (auto e = awaitKeeps()) return e;
    // Looked at once this run's own copies are recorded: of two processes
    // that start on one image at once, at least one sees the other.
    return RefuseHeldByOtherService(cache, *plan, Path);
  };
  // The size of the file this run reads, not the size seen at Include: the
  // image may have been replaced since. The identity check before placing
  // makes sure it is still that file.
  place.sizeLimit = before->size;
  place.mode = before->mode;
  place.source = *before;
  place.checkOutput = true;
  place.output = atOutput;
  PlaceResult placed;
  base::MaybeError e = doCompress(*format, opt.format, Path, plan->outputPath,
                                  s.Option.get(), place, &placed);
  if (placed.measuredSize >= 0) {
    std::lock_guard<std::mutex> l(StateMu());
    state().CompressedSize = placed.measuredSize;
  }
  if (e) return e;
  base::log::PrintDiagnostic("ti.OutputPath()) " + plan->outputPath);

  State now = Snapshot();
  const std::string& kept = plan->inPlace ? now.backupPath : replacedKept;
  // Flushed with the next record (the next task's kept copy, mostly) or when
  // the compressions in flight are done: one flush of the index serves both.
  if (!kept.empty()) {
    cache.RecordPlaced(kept, placed.placed, /*flushNow=*/false);
  }
  {
    std::lock_guard<std::mutex> l(StateMu());
    state().IsCompressed = true;
    state().placed = Placement{plan->inPlace, plan->sourcePath,
                               plan->outputPath, placed.placed, replacedKept};
  }
  placedResult = true;
  if (plan->inPlace && plan->outputPath != plan->sourcePath) {
    // In place to WebP: the original lives in the backup now. The image's
    // path is emptied only while it still holds the file that was backed up.
    auto atPath = util::StatId(plan->sourcePath);
    if (atPath && before->Unchanged(*atPath))
      util::RemoveFile(plan->sourcePath);
  }
  return std::nullopt;
}

base::MaybeError TaskImage::Restore(const CacheStore& cache,
                                    OutputClaims* claims) {
  // No block: the task was never compressed, and none is running.
  if (ColdIfMade() == nullptr) return errorNotCompressed();
  std::lock_guard<std::mutex> task(mu());
  State s = Snapshot();
  if (!s.IsCompressed) return errorNotCompressed();
  const Placement& p = s.placed;
  auto refuse = [&](const std::string& why) {
    base::Error e("restore " + Path + ": " + why + "; nothing was changed");
    base::log::Error(e.text(), {{"id", std::to_string(ID)}});
    return e;
  };

  // The result must still be the file this task placed: anything else at
  // its path is somebody's newer work.
  auto now = util::StatId(p.outputPath);
  if (!now) return refuse(now.error().text());
  const bool resultThere = p.result.Unchanged(*now);
  if (!resultThere && now->valid()) {
    return refuse(p.outputPath + " was changed after it was compressed");
  }
  // Every kept copy the restore puts back must still be there: a cleaner may
  // have emptied the cache folder. Without one the restore changes nothing,
  // and the result stays as the only picture of the image.
  auto requireKept = [&](const std::string& kept,
                         const char* what) -> base::MaybeError {
    if (kept.empty()) {
      refuse(std::string("no ") + what + " is kept");
      return errorNoBackup();
    }
    auto st = util::StatId(kept);
    if (!st) return refuse(st.error().text());
    if (!st->valid() || !st->isRegular) {
      refuse(std::string("the ") + what + " " + kept +
             " is gone from the cache folder");
      return errorNoBackup();
    }
    return std::nullopt;
  };
  base::MaybeError leftover;
  if (p.inPlace) {
    const bool converted = p.outputPath != p.sourcePath;
    if (converted) {
      // In place to another format: the image's own path was emptied when
      // the result was placed; a file there now is not ours.
      auto atPath = util::StatId(Path);
      if (!atPath) return refuse(atPath.error().text());
      if (atPath->valid()) {
        return refuse(Path + " was written after it was compressed");
      }
    }
    if (auto e = requireKept(s.backupPath, "backup of the original")) return e;
    if (converted && !p.replacedKept.empty()) {
      if (auto e = requireKept(p.replacedKept, "copy of the replaced file")) {
        return e;
      }
    }
    if (auto e = unbackup(cache)) {
      base::log::Error("restore: " + e->text(),
                       {{"path", Path}, {"backup", s.backupPath}});
      return e;
    }
    // The original is back. Only now does the converted result go: it is
    // replaced by the file it took the place of, or deleted. Either only
    // while the result's path holds what this task placed (or nothing).
    if (converted) {
      auto again = util::StatId(p.outputPath);
      const bool stillOurs = again && p.result.Unchanged(*again);
      const bool empty = again && !again->valid();
      auto keptStays = [&](const std::string& why) {
        leftover =
            base::Error("restore " + Path + ": the original is back, " +
                        "but the file kept from " + p.outputPath + " is not (" +
                        why + "); it stays in " + p.replacedKept);
        base::log::Error(leftover->text(), {{"id", std::to_string(ID)}});
      };
      if (!p.replacedKept.empty() && (stillOurs || empty)) {
        if (auto e = cache.PutBackKept(p.replacedKept, p.outputPath)) {
          keptStays(e->text());
        }
      } else if (!p.replacedKept.empty()) {
        keptStays(again ? "the path was written during the restore"
                        : again.error().text());
      } else if (stillOurs) {
        util::RemoveFile(p.outputPath);
      }
    }
  } else if (!p.replacedKept.empty()) {
    // The result took the place of somebody's file: put that file back.
    if (auto e = cache.PutBackKept(p.replacedKept, p.outputPath)) {
      base::log::Error("restore: " + e->text(),
                       {{"path", p.outputPath}, {"kept", p.replacedKept}});
      return e;
    }
  } else if (resultThere) {
    util::RemoveFile(p.outputPath);
  }
  if (claims) claims->Release(p.outputPath, this);
  std::lock_guard<std::mutex> l(StateMu());
  state().IsCompressed = false;
  state().CompressedSize = 0;
  state().placed = Placement{};
  return leftover;
}

base::Result<std::string> TaskImage::ThumbnailImagePath(
    const CacheStore& cache) {
  if (const Cold* c = ColdIfMade()) {
    std::lock_guard<std::mutex> l(c->stateMu);
    if (!c->state.thumbnailPath.empty()) return c->state.thumbnailPath;
  }
  return ThumbnailMaker::Get().Make(
      this, [this, &cache] { return MakeThumbnail(cache); });
}

std::string TaskImage::PreviewSource(const State& s) const {
  // While an in-place run holds a backup, and after it placed its result,
  // the backup is the whole original; the image's path may be the result
  // (or gone, for WebP) at any instant.
  if (!s.backupPath.empty() && (!s.IsCompressed || s.placed.inPlace)) {
    return s.backupPath;
  }
  return Path;
}

base::Result<std::string> TaskImage::MakeThumbnail(const CacheStore& cache) {
  // No task lock: a compression, restore or removal may run meanwhile. The
  // source is chosen from the record, and the record read again once the
  // picture is made: when it changed, the file read may have been replaced
  // under the reader, and the picture is made again.
  constexpr int kAttempts = 3;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    State before = Snapshot();
    if (!before.thumbnailPath.empty()) return before.thumbnailPath;
    if (before.removed) return base::Unexpected(std::string("task removed"));
    auto thumb = img::MakeThumbnail(PreviewSource(before));
    State after = Snapshot();
    if (after.IsCompressed != before.IsCompressed ||
        after.backupPath != before.backupPath) {
      continue;
    }
    if (!thumb) return base::Unexpected(thumb.error());
    auto bytes = img::PNGImageToBytes(*thumb);
    if (!bytes) return base::Unexpected(bytes.error());
    auto fresh = cache.NewThumbnailPath(Path);
    if (!fresh) return fresh;
    // Write-then-rename, so a preview never reads a half-written thumbnail.
    if (auto e = util::WriteFileReplacing(*fresh, *bytes, /*durable=*/false)) {
      return base::Unexpected(*e);
    }
    std::lock_guard<std::mutex> l(StateMu());
    if (state().removed) {
      // Removed while it was made: nothing of the task stays in the cache.
      util::RemoveFile(*fresh);
      return base::Unexpected(std::string("task removed"));
    }
    state().thumbnailPath = *fresh;
    return *fresh;
  }
  return base::Unexpected(
      std::string("thumbnail: the image kept changing while it was read"));
}

void TaskImage::DropCacheFiles(const CacheStore& cache, OutputClaims* claims) {
  // No block: no backup, thumbnail or claim was ever recorded, and no run
  // that could record one holds the task's lock.
  if (ColdIfMade() == nullptr) return;
  std::lock_guard<std::mutex> task(mu());
  State s = Snapshot();
  if (!s.backupPath.empty()) {
    if (BackupPinned()) {
      // The only good copy of the image may be this file; keep it.
      base::log::Warn("remove: keeping backup after a failed copy back",
                      {{"path", Path}, {"backup", s.backupPath}});
    } else {
      cache.DropKept(s.backupPath);
    }
  }
  if (claims && s.IsCompressed) claims->Release(s.placed.outputPath, this);
  std::lock_guard<std::mutex> l(StateMu());
  // A thumbnail being made now is dropped when it is done.
  state().removed = true;
  if (!state().thumbnailPath.empty()) util::RemoveFile(state().thumbnailPath);
  state().backupPath.clear();
  state().thumbnailPath.clear();
}

std::string TaskImage::DebugString() const {
  State s = Snapshot();
  std::ostringstream os;
  os << "{id:" << ID << " path:" << Path << " originalSize:" << OriginalSize
     << " compressedSize:" << s.CompressedSize
     << " isCompressed:" << (s.IsCompressed ? "true" : "false")
     << " backupPath:" << s.backupPath << " thumbnailPath:" << s.thumbnailPath
     << " option:" << (s.Option ? DebugText(*s.Option) : "<nil>") << "}";
  return os.str();
}

base::MaybeError TaskImage::backup(const CacheStore& cache) {
  if (BackupPinned()) {
    State s = Snapshot();
    return base::Error("backup " + s.backupPath +
                       ": kept, an earlier copy back to " + Path +
                       " has not succeeded");
  }
  // A fresh file that no earlier run wrote, durable before any image file is
  // touched: the backup may become the only copy of the original.
  auto kept = cache.KeepFile(Path, KeptKind::kBackup);
  if (!kept) return kept.error();
  std::lock_guard<std::mutex> l(StateMu());
  state().backupPath = *kept;
  return std::nullopt;
}

base::MaybeError TaskImage::unbackup(const CacheStore& cache) {
  State s = Snapshot();
  if (s.backupPath.empty()) return errorNoBackup();
  const std::string& target =
      s.placed.sourcePath.empty() ? Path : s.placed.sourcePath;
  // Temp copy, flush, rename over Path: the image is never absent, and a
  // crash leaves either the result or the whole original at Path. The
  // backup is deleted only after that.
  if (auto e = cache.PutBackKept(s.backupPath, target)) {
    // Nothing was copied back (PutBackKept reports a failure only then; a
    // backup it could not delete afterwards is merely logged). The backup,
    // while it is there, may be the only copy of the original.
    if (util::StatId(s.backupPath).value_or(util::FileId{}).valid()) {
      BackupPinned() = true;
    }
    return e;
  }
  BackupPinned() = false;
  std::lock_guard<std::mutex> l(StateMu());
  state().backupPath.clear();
  return std::nullopt;
}

}  // namespace task
