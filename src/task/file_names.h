// Where the result of a compression goes, and which folders it may not go
// into. The other names the service makes live beside the code that
// recognises them: the temporary files beside an image in
// util/temp_names.h, the cache folder's files in task/cache_names.h.
//
// One rule places a result: in place it is the image's own file, otherwise
// the output folder joined with the image's file name; ".webp" is appended
// for the two WebP conversions. Two callers decide "in place" differently:
//   - a task (PlanOutput) compares the two folders with every symbolic link
//     resolved and answers with resolved paths, which its record keeps;
//   - CompressSync (SyncOutputPath) answers in the caller's own spelling and
//     counts the output folder as the image's when it is the same string,
//     the same folder after lexical cleaning, or the same folder on disk
//     (device and index); without an output folder the result goes to the
//     working directory, not in place.
// They differ where a ".." follows a symbolic link in the image's path (the
// lexical form cleans it away, the resolved one does not), where one folder
// is reached by two resolved paths (a bind mount, two shares of one folder:
// the same on disk, two folders resolved), and without an output folder.
//
// Thread safety: every function may be called from any thread; they read
// the file system (and where the cache folder is, task/cache_store.h) and
// keep nothing.
#ifndef TASK_FILE_NAMES_H_
#define TASK_FILE_NAMES_H_

#include <string>

#include "base/error.h"
#include "task/cache_store.h"
#include "task/compress_options.h"

namespace task {

// Whether format is one of the two WebP conversions, "webp_lossy" and
// "webp_lossless" (exactly these spellings).
bool IsWebpFormat(const std::string& format);

// Where a task's result goes, resolved once when its compression starts.
struct OutputPlan {
  bool inPlace = false;    // the output folder is the image's own folder
  std::string sourcePath;  // canonical path of the image
  std::string outputPath;  // canonical path of the result
};

// Resolves the output of compressing path with opt: the folders are
// compared after every link is resolved. Errors: the image's folder or the
// output folder does not exist ("output folder ... does not exist") or is
// not a folder; the image or the output folder is inside cache's folder.
base::Result<OutputPlan> PlanOutput(const CacheStore& cache,
                                    const std::string& path,
                                    const CompressOptions& opt);

// Where CompressSync writes the result of compressing path into outputDir,
// keeping the image's format (no ".webp"): the bare file name, relative to
// the working directory, when outputDir is empty; path itself when
// outputDir names the image's folder (see above); otherwise outputDir
// joined with the file name and cleaned lexically.
std::string SyncOutputPath(const std::string& path,
                           const std::string& outputDir);

// Refuses dir unless it exists and is a folder ("output folder ... does not
// exist", "... is not a folder").
base::MaybeError RequireFolder(const std::string& dir);

// Refuses a canonical path inside the cache folder: a result there could
// overwrite a backup, a source there may be one. Without a cache folder of
// its own (the working directory) only the backup and thumbnail folders
// count. The error names shown.
base::MaybeError RefuseCacheFolder(const CacheStore& cache,
                                   const std::string& canonical,
                                   const std::string& shown);

}  // namespace task

#endif  // TASK_FILE_NAMES_H_
