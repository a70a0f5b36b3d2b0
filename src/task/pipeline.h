// The compression pipeline: one image and one set of options in, one
// compressed file out. Compress of a TaskImage (task_image.cc) and
// CompressSync share the core doCompress. Where a result goes is
// task/file_names.h; the temporary names are made and recognised in
// util/temp_names.h.
//
// Files while doCompress runs, beside their final places:
//   <uuid><ext>        a second hard link to the source (a copy where the
//                      file system has no links); the codec reads it
//   <uuid><ext>.out    the codec's output
// The source never leaves its own path. A good result is flushed to disk and
// renamed over the output path in one step, so the output path holds either
// its old file or the whole result at every instant. Another program may
// save over, rewrite or delete the image, or write at the output path, while
// a run compresses: the run then places nothing (PlaceOptions). A process
// killed in between may leave either temporary file behind; nothing else.
//
// Thread safety: no shared state; concurrent runs get distinct temporary
// names. Two runs on the same output path at once race like any two writers
// (the later rename wins), but each leaves a whole file.
#ifndef TASK_PIPELINE_H_
#define TASK_PIPELINE_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "task/compress_options.h"
#include "task/file_names.h"
#include "util/file_id.h"

namespace task {

// What a caller may ask of doCompress beyond producing the result.
struct PlaceOptions {
  // A result of this many bytes or more is refused with ErrorCompressLarger
  // before it is placed: the output path is never touched by it. -1: none.
  int64_t sizeLimit = -1;
  // Permission bits the result takes (those of the image it comes from).
  std::optional<uint32_t> mode;
  // The image as the run found it when it started. When valid, the result
  // is placed only while the image's path still holds this file unchanged:
  // ErrorSourceChanged when it was written or replaced meanwhile,
  // ErrorSourceGone when it was deleted.
  util::FileId source;
  // What the output path held when the run started, when checkOutput: that
  // file (a file kept before the run, or the image itself in place), or
  // nothing (invalid). The result is placed only while that still holds:
  // ErrorOutputPathAppeared for a file at a path that was free,
  // ErrorOutputPathChanged for a kept file written, replaced or deleted
  // (the Source errors when the output path is the image). See
  // util::ReplaceFileIfStill for how close the check and the rename are.
  bool checkOutput = false;
  util::FileId output;
  // Called once the codec programs are done, before the output path is
  // touched (waiting for copies kept meanwhile, for one). An error it
  // returns is the run's, in place of the codec's own, and nothing is
  // placed.
  std::function<base::MaybeError()> beforePlacing;
  // Called once the codec programs are done (whatever their outcome): what
  // is left is checks, flushes and renames.
  std::function<void()> codecDone;
};

// What doCompress did.
struct PlaceResult {
  int64_t measuredSize = -1;  // the whole result's size, also when refused
  util::FileId placed;        // the result as placed (valid on success)
};

// Whether doCompress takes images of the detected format: "jpg", "png" and
// "gif".
bool IsSupportedSource(const std::string& format);

// Refuses (ErrorHeldByOtherService) while another service process on
// cache's folder holds the image or its output path (cache_store.h states
// the rule); shown names the image in the log line.
base::MaybeError RefuseHeldByOtherService(const CacheStore& cache,
                                          const OutputPlan& plan,
                                          const std::string& shown);

// Compresses inputPath (of the detected format "jpg", "png" or "gif") into
// outputPath, which may equal inputPath. toFormat is "", "webp_lossy" or
// "webp_lossless"; a target size in option takes precedence over it. option
// may be null (all fields zero). Codecs get absolute paths. The output's
// folder must exist ("output folder ... does not exist"). When the source's
// folder refuses new files, the source's second name goes beside the output
// instead (into another folder only).
base::MaybeError doCompress(const std::string& format,
                            const std::string& toFormat,
                            const std::string& inputPath,
                            const std::string& outputPath,
                            const CompressOptions* option,
                            const PlaceOptions& place = {},
                            PlaceResult* result = nullptr);

struct CompressSyncResult {
  int64_t compressedSize = 0;
  std::string outputPath;
  std::string format;
  base::MaybeError e;
};

// Compresses one file outside the task list, keeping its format: the result
// goes to OutputDir joined with the file name (the bare file name, relative
// to the working directory, when OutputDir is empty; the image itself when
// OutputDir names its own folder; task/file_names.h has the rule). No
// backup, no size comparison; a file the result replaces (the image itself, in
// place) is kept in the cache folder first. Sources and outputs inside the
// cache folder are refused. option may be null.
//
// Repeated calls keep no copies of the service's own results. The file at
// the output path is replaced without a kept copy only when it is provably
// a result the service placed there and still unchanged (device, inode or
// file ID, size, modification time):
//   - placed by CompressSync earlier in this run, over a file it kept (the
//     kept file still in the cache folder), or where no file was, unless
//     the call is in place (a result with no original kept may be the only
//     copy of that picture);
//   - or named by the latest placed record of a kept file of a run that has
//     ended, not put back nor dropped, and still in the cache folder (this
//     survives runs: the index records it). A live other run's records
//     never count: it holds the path (HELD_BY_OTHER_SERVICE).
// The new result is then recorded as placed for that same kept file, so its
// put-back (imgsvc-recover) finds the file it expects and returns the
// original that was kept first. Anything else at the output path, a result
// changed by another program included, is kept.
CompressSyncResult CompressSync(const CacheStore& cache,
                                const std::string& path_,
                                const CompressOptions* option);

// Forgets what CompressSync placed in this run, as a new process would.
void ForgetSyncPlacementsForTesting();

}  // namespace task

#endif  // TASK_PIPELINE_H_
