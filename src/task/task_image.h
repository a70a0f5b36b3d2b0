// TaskImage, the record of one managed image: its compression (the pipeline
// of task/pipeline.h on the task's options, its result placed where
// task/file_names.h says), where the uncompressed image is, the backup and
// thumbnail files in the cache folder.
//
// Locks. Each task has two:
//   - its own lock (Lock/Unlock), held for a whole compression, restore or
//     thumbnail generation;
//   - a short-held state lock, a leaf lock taken only to read or write the
//     fields of State. Writers hold both (the task's lock first); readers
//     that do not hold the task's lock take only the state lock, so the
//     image endpoint, the worker's result check and the event senders never
//     wait for a running compression and never race with it.
// The registry lock comes before a task's lock. Thumbnails take neither:
// they are made from the record (task/thumbnail_maker.h bounds how many at
// once).
//
// Memory. A registry holds a task for every image of the folders it was
// given, most of which are never compressed or previewed, so a fresh task is
// only its id, path and size. Both locks, State and the rest live in a block
// of their own, made once on first use (the first Lock, recorded option or
// write of State) and kept until the task goes; until then every read sees
// a State of zero values. Nor does a task hold its cache folder: the members
// that keep, put back or drop files there (Compress, Restore,
// ThumbnailImagePath, DropCacheFiles) are handed the CacheStore by their
// caller, the registry's in the service.
//
// OriginalImagePath and CompressedImagePath read the record through a
// snapshot and take no lock that a compression holds.
//
// Thread safety: ID, Path and OriginalSize never change. Every other member
// is safe to call from any thread under the rules above.
#ifndef TASK_TASK_IMAGE_H_
#define TASK_TASK_IMAGE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "task/cache_store.h"
#include "task/compress_options.h"
#include "util/file_id.h"

namespace task {

class OutputClaims;

class TaskImage {
 public:
  // What a compression placed, recorded at the moment it placed it. Restore
  // and the previews act on this record, never on a fresh reading of the
  // options against the file system (a folder link may be gone by then).
  struct Placement {
    bool inPlace = false;      // the backup holds the original
    std::string sourcePath;    // canonical path of the image
    std::string outputPath;    // canonical path of the result
    util::FileId result;       // the result as placed
    std::string replacedKept;  // kept copy of a file the result replaced
  };

  // The fields the task's lock guards, as one consistent copy.
  struct State {
    int64_t CompressedSize = 0;
    bool IsCompressed = false;
    std::string backupPath;
    std::string thumbnailPath;
    OptionPtr Option;      // absent until the task is first queued
    Placement placed;      // set while IsCompressed
    bool removed = false;  // the registry dropped the task
  };

  // A new task with the next id of the process-wide counter (the first is 1).
  static std::shared_ptr<TaskImage> NewTaskImage(std::string path,
                                                 int64_t size);

  // For NewTaskImage only (through std::make_shared, which puts the task and
  // its reference counts in one allocation).
  class NewKey {
    friend class TaskImage;
    NewKey() = default;
  };
  TaskImage(NewKey, uint64_t id, std::string path, int64_t size);
  ~TaskImage();
  TaskImage(const TaskImage&) = delete;
  TaskImage& operator=(const TaskImage&) = delete;

  const uint64_t ID;
  const std::string Path;
  const int64_t OriginalSize;

  // The task's own lock.
  void Lock() { cold().mu.lock(); }
  void Unlock() { cold().mu.unlock(); }

  // Consistent reads without the task's lock. Snapshot waits for a backup
  // that a run is making while its codec runs (a copy and its flushes).
  State Snapshot() const;
  bool IsCompressed() const;
  int64_t CompressedSize() const;
  // CompressedSize while the task is compressed, else 0 (one read of both).
  int64_t CompressedSizeIfCompressed() const;
  OptionPtr Option() const;

  // The canonical spelling of Path (util::CanonicalPath) as the registry
  // found it: Path itself unless SetCanonicalPath named another; empty when
  // unknown.
  const std::string& CanonicalPath() const;
  // Called at most once, before the task is shared with another thread.
  void SetCanonicalPath(std::string canonical);

  // The uncompressed image: the backup while an in-place run holds one and
  // once it placed its result; otherwise Path.
  std::string OriginalImagePath() const;
  // Where the result was placed while compressed, else "".
  std::string CompressedImagePath() const;

  // Records the options of a request unless the task is compressed (then the
  // result's options stay). Returns whether they were recorded. Takes only
  // the state lock: a running compression keeps the options it started with.
  bool SetOptionUnlessCompressed(OptionPtr option);

  // Compresses the task (the pipeline). Takes the task's lock for the whole
  // run; uses the options recorded when it holds the lock. With claims, the
  // output path is claimed for the task first (refused when another task
  // holds it or it is another task's image) and held while the result is
  // placed.
  //
  // A result never replaces a file unkept: in place the backup holds the
  // original; into a folder (or in place to WebP) a file already at the
  // output path is kept in the cache first and put back by Restore. A result
  // not smaller than the image is refused before it is placed.
  base::MaybeError Compress(const CacheStore& cache,
                            OutputClaims* claims = nullptr);

  // Undoes a compression by the placement record; takes the task's lock.
  // errorNotCompressed when the task is not compressed. Refuses, changing
  // nothing, when the file at the output path is no longer the one this
  // task placed (an edit is never overwritten or deleted), and with
  // errorNoBackup when a kept copy it would put back (the backup of an
  // in-place run, the file a WebP result took the place of) is gone from
  // the cache folder: the task stays compressed and its result stays. Only
  // an answer without error means the original is back at its path. In
  // place to WebP the result is replaced by the file it took the place of,
  // or else deleted, only after the original is back, and only while the
  // result's path holds what this task placed (or nothing); when that file
  // cannot be put back the original is still back (the task is no longer
  // compressed), the kept copy stays in the cache and the error says so.
  // Gives the claim on the output path back.
  base::MaybeError Restore(const CacheStore& cache,
                           OutputClaims* claims = nullptr);

  // The thumbnail file in the cache folder, made on first use. It never
  // waits for a compression, restore or removal of the task: it is made
  // from the uncompressed image as the record names it (the backup once an
  // in-place run holds one), made again when the record changed while it
  // was read. One generation per task at a time; a second request waits for
  // it. On failure nothing is cached, so the next call tries again; a task
  // removed meanwhile leaves no thumbnail file.
  base::Result<std::string> ThumbnailImagePath(const CacheStore& cache);

  // For removal from the registry: under the task's lock, deletes the backup
  // and thumbnail files (errors ignored) and clears both paths. A kept copy
  // of a file that a result replaced is not deleted: it is not ours. Gives
  // the claim on the output path back.
  void DropCacheFiles(const CacheStore& cache, OutputClaims* claims = nullptr);

  // A one-line dump of the task's fields, for diagnostics.
  std::string DebugString() const;

  // --- The caller holds the task's lock. ---

  // Compress for a caller that took the task's lock itself (the worker,
  // which must know when a run holds it); uses the options recorded now.
  // codecDone, when given, is called once the codec programs are done
  // (PlaceOptions::codecDone).
  base::MaybeError CompressLocked(const CacheStore& cache,
                                  OutputClaims* claims = nullptr,
                                  const std::function<void()>& codecDone = {});
  // Copies the image at Path into a fresh backup file (durably) and records
  // it. Refuses (keeping the existing backup) while an earlier copy-back has
  // not succeeded.
  base::MaybeError backup(const CacheStore& cache);
  // Copies the backup back over Path (atomically, never deleting the image
  // first); only after that succeeded deletes the backup and clears
  // backupPath. On failure nothing was copied back and backupPath stays;
  // a backup still there is pinned.
  base::MaybeError unbackup(const CacheStore& cache);

 private:
  // What most tasks never need, made on first use.
  struct Cold {
    std::mutex mu;               // the task's own lock
    mutable std::mutex stateMu;  // leaf; guards state
    State state;                 // written with both locks held
    // Set when a copy-back of the backup failed: the backup must not be
    // overwritten or deleted until one succeeds. Guarded by mu.
    bool backupPinned = false;
    // The backup being made while the codec runs, until the run has taken
    // it up; Snapshot waits for it, so that no reader takes the image's
    // path (which the result may take) for the original. Guarded by
    // stateMu.
    std::shared_future<base::Result<std::string>> pendingBackup;
    // Set before the task is shared, then constant.
    bool canonicalIsPath = true;
    std::string canonicalPath;  // when not Path; empty: unknown
  };

  // The block, made by the first caller (a race is settled by one
  // compare-and-swap; the loser's block is dropped).
  Cold& cold();
  // The block, or null while nobody has needed it.
  const Cold* ColdIfMade() const {
    return cold_.load(std::memory_order_acquire);
  }
  // Shorthands for the members of the block.
  std::mutex& mu() { return cold().mu; }
  std::mutex& StateMu() { return cold().stateMu; }
  State& state() { return cold().state; }
  bool& BackupPinned() { return cold().backupPinned; }

  base::Result<std::string> MakeThumbnail(const CacheStore& cache);
  // Where the uncompressed image is by the record s.
  std::string PreviewSource(const State& s) const;
  friend class TaskImageTestPeer;

  std::atomic<Cold*> cold_{nullptr};  // owned; never replaced once set
};

using TaskImagePtr = std::shared_ptr<TaskImage>;

}  // namespace task

#endif  // TASK_TASK_IMAGE_H_
