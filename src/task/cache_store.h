// The files the service keeps in its cache folder, and their names. The
// folder (the service's CacheDir) is given to a CacheStore, which its users
// are handed: nothing here reads a setting.
//
//   <CacheDir>/backup/     kept copies of images: the backup of an in-place
//                          compression, and any file a result replaced
//   <CacheDir>/thumbnail/  preview pictures
//
// Names never collide, also where letter case is ignored, never exceed a
// file-name limit, and are never reused: a run never writes over a file an
// earlier run left (an earlier run's backup may be the only copy of an
// original). An index beside the kept files records, for each, the image
// path it was kept for, its kind and, once known, the identity of the file
// this service then placed at that path, so that a kept original can be found
// and put back later (imgsvc-recover) even after the service was ended.
//
// Thread safety: every function and member may be called from any thread.
#ifndef TASK_CACHE_STORE_H_
#define TASK_CACHE_STORE_H_

#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "util/file_id.h"

namespace task {

enum class KeptKind {
  kBackup,    // the original of an in-place compression
  kReplaced,  // a file that a result replaced at its output path
};

// What a put-back did besides putting the file back.
struct PutBack {
  // The file now at the image path (invalid when it could not be read).
  util::FileId restored;
  // Deleting the kept file or recording that failed. The file is back; a
  // kept file that could not be deleted stays listed.
  base::MaybeError leftover;
};

// The cache folder of a service process and what it keeps there. A value:
// it holds only the folder's name ("" is the working directory); what a run
// made in a folder (its id, its index file, its marker lock) is the
// process's and is shared by every CacheStore on that folder.
class CacheStore {
 public:
  explicit CacheStore(std::string folder = "") : folder_(std::move(folder)) {}

  // The folder given.
  const std::string& Folder() const { return folder_; }

  // Copies the file at imagePath durably (its bytes, permission bits and
  // modification time) to a fresh name in <CacheDir>/backup, recorded in the
  // index before this returns. Returns the kept file's path. On failure no
  // kept file and no index entry remain that could be taken for a good copy.
  base::Result<std::string> KeepFile(const std::string& imagePath,
                                     KeptKind kind) const;

  // KeepFile run on one of the store's own threads, so that the copy and its
  // flushes overlap the caller's other work (a codec reading the same image).
  // The keep follows KeepFile's order of steps; it has made the kept copy and
  // its record durable only once the future is ready with its path. The
  // caller touches imagePath only after that, and waits for the future on
  // every way out (a kept file it does not take up is to be dropped). Where no
  // thread can be had the keep runs before this returns. onKept, when given,
  // is called on the keep's thread with the kept path once it is durable and
  // recorded, before the future is ready.
  std::future<base::Result<std::string>> StartKeepFile(
      const std::string& imagePath, KeptKind kind,
      std::function<void(const std::string&)> onKept = {}) const;

  // Records that this service placed the file `placed` at the image path of
  // the kept file keptPath (a result over a backup or over a replaced file).
  // The record is flushed before this returns, or with !flushNow by the next
  // record's flush or FlushDeferredRecords, whichever comes first. A placed
  // record lost to a power cut before then costs no image: the kept file
  // stays, and a put-back refuses (unless forced) to write over a file it
  // cannot tell the service wrote.
  base::MaybeError RecordPlaced(const std::string& keptPath,
                                const util::FileId& placed,
                                bool flushNow = true) const;

  // Puts a kept file back at imagePath: copies it durably over imagePath (with
  // its permission bits and modification time), then deletes the kept file and
  // records that. On failure imagePath is unchanged and the kept file stays.
  base::MaybeError PutBackKept(const std::string& keptPath,
                               const std::string& imagePath) const;

  // Deletes a kept file (a backup dropped when its task is removed) and
  // records that. A missing file is not an error.
  base::MaybeError DropKept(const std::string& keptPath) const;

  // A fresh path in <CacheDir>/thumbnail for a thumbnail of imagePath (the
  // folder is created). Distinct for every call.
  //
  // The first call of a run also deletes the thumbnails of earlier runs that
  // have ended: each run holds a lock on its marker file in the folder while
  // it lives (cache_names.h), so a run whose marker can be locked is over and
  // nobody shows its thumbnails any more. Files of any other name are left.
  base::Result<std::string> NewThumbnailPath(
      const std::string& imagePath) const;

  // <CacheDir>/backup and <CacheDir>/thumbnail.
  std::string BackupFolder() const;
  std::string ThumbnailFolder() const;

  // The folders that hold nothing but the cache: the CacheDir, or where there
  // is none (the working directory is the cache) its backup and thumbnail
  // folders. The include walk never enters them.
  std::vector<std::string> CacheOnlyFolders() const;

  // As PutBackKept, but reports the rest instead of logging it. Also records
  // the identity of the file left at imagePath, so that a kept file older
  // than the one put back can follow without being refused.
  base::Result<PutBack> PutBackKeptReporting(
      const std::string& keptPath, const std::string& imagePath) const;

  // Whether the run with this id lives: another process (or this one) holds
  // the lock on its marker (cache_names.h). A run locks its marker before it
  // keeps its first file and holds it until it ends, so a kept file of a live
  // run may be what that process's Restore relies on. A marker that cannot be
  // looked at counts as live.
  bool RunIsLive(std::string_view run) const;

  // Which other live run holds one of these canonical image paths, or "" when
  // none does. Between service processes that share one cache folder the rule
  // is: a run holds an image path from the moment it keeps a file for it (the
  // original before compressing in place, or a file its result replaces at an
  // output path) until it puts that file back or drops it; another process
  // neither compresses nor places a result there meanwhile. A run also holds
  // the file it recorded placing at a path, under whatever spelling it is
  // reached. The current run's own records do not count.
  base::Result<std::string> OtherLiveRunHolding(
      const std::vector<std::string>& canonicalPaths) const;

  // The kept file whose latest placed record proves that the file now at
  // canonicalPath (identity `now`) is a result this service placed there, or
  // "" when none does. Only a record of a run that has ended counts (the
  // current run's own placements are its caller's to remember, another live
  // run's are held by it), and only while its kept file is still in the
  // folder and was neither put back nor dropped: the kept copy is then the
  // file to go back to, and the result can be replaced without keeping it as
  // long as the replacement is recorded as placed for the same kept file.
  base::Result<std::string> KeptPathProvingPlaced(
      const std::string& canonicalPath, const util::FileId& now) const;

 private:
  std::string folder_;
};

// Flushes the records written without a flush of their own. Call it when
// the work of the moment is done (no compression left in flight).
base::MaybeError FlushDeferredRecords();

// Ends the current run: the next call takes a new run id, as a new process
// of the service would. Releases the run's marker lock.
void StartNewRunForTesting();

}  // namespace task

#endif  // TASK_CACHE_STORE_H_
