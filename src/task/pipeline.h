// The compression pipeline: one image and one set of options in, one
// compressed file out. Compress of a TaskImage (declared in task_image.h) and
// CompressSync share the core doCompress.
//
// Files while doCompress runs, beside their final places:
//   <uuid><ext>        a second hard link to the source (a copy where the
//                      file system has no links); the codec reads it
//   <uuid><ext>.out    the codec's output
// The source never leaves its own path. A good result is flushed to disk and
// renamed over the output path in one step, so the output path holds either
// its old file or the whole result at every instant. A process killed in
// between may leave either temporary file behind; nothing else.
//
// Thread safety: no shared state; concurrent runs get distinct temporary
// names. Two runs on the same output path at once race like any two writers
// (the later rename wins), but each leaves a whole file.
#ifndef TASK_PIPELINE_H_
#define TASK_PIPELINE_H_

#include <cstdint>
#include <string>

#include "base/error.h"
#include "rpc/rpc.pb.h"

namespace task {

// Compresses inputPath (of the detected format "jpg", "png" or "gif") into
// outputPath, which may equal inputPath. toFormat is "", "webp_lossy" or
// "webp_lossless"; a target size in option takes precedence over it. option
// may be null (all fields zero). Codecs get absolute paths.
base::MaybeError doCompress(const std::string& format,
                            const std::string& toFormat,
                            const std::string& inputPath,
                            const std::string& outputPath,
                            const ::CompressOptions* option);

struct CompressSyncResult {
  int64_t compressedSize = 0;
  std::string outputPath;
  std::string format;
  base::MaybeError e;
};

// Compresses one file outside the task list, keeping its format: the result
// goes to OutputDir joined with the file name (the bare file name, relative
// to the working directory, when OutputDir is empty; the image itself when
// OutputDir names its own folder). No backup, no size comparison. option may
// be null.
CompressSyncResult CompressSync(const std::string& path_,
                                const ::CompressOptions* option);

}  // namespace task

#endif  // TASK_PIPELINE_H_
