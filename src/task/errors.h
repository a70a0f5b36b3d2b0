// The named compression errors and the two small helpers the pipeline and the
// target-size search share.
//
// Each named error is one process-wide value, made on first use (a
// function-local static, so there is no initialisation-order trap) and
// compared by identity with ==, never by text. Their texts travel unchanged
// to the front-end.
//
// The names starting with "error" are meant for the task folder only; those
// starting with "Error" are used outside it too.
//
// Thread safety: all functions may be called from any thread.
#ifndef TASK_ERRORS_H_
#define TASK_ERRORS_H_

#include <cstdint>
#include <string>

#include "base/error.h"

namespace task {

// Used inside the task folder.
const base::Error& errorNotCompressed();       // "not compressed"
const base::Error& errorNoBackup();            // "no backup"
const base::Error& errorFormatNotSupported();  // "FORMAT_NOT_SUPPORTED"
const base::Error& errorAlreadyCompressed();   // "ALREADY_COMPRESSED"
const base::Error& errorRenameFilename();      // "RENAME_FILENAME_FAILED"
const base::Error& errorNoQualityFound();      // "NO_QUALITY_FOUND"
const base::Error& errorTargetSizeRequired();  // "TARGET_SIZE_REQUIRED"
// "TARGET_SIZE_PREDICT_SEARCH_NOT_FOUND"
const base::Error& errorTargetSizePredictSearchNotFound();
// "TARGET_SIZE_BINARY_SEARCH_NOT_FOUND"
const base::Error& errorTargetSizeBinarySearchNotFound();

// Used outside the task folder as well.
const base::Error& ErrorCompressFailed();      // "COMPRESS_FAILED"
const base::Error& ErrorCompressLarger();      // "COMPRESS_LARGER"
const base::Error& ErrorCompressFileFailed();  // "COMPRESS_FILE_FAILED"
// Another task of this run has its result at, or is compressing to, the same
// output path: the later one is refused and touches nothing.
const base::Error& ErrorOutputPathTaken();  // "OUTPUT_PATH_TAKEN"
// The output path is the image of another registered task: a result never
// lands on a registered image.
const base::Error& ErrorOutputIsSource();  // "OUTPUT_IS_SOURCE"
// Another service process on the same cache folder holds the image or the
// output path (it kept its original, or the file its result replaced, and
// has not put it back): only that process compresses or restores it.
const base::Error& ErrorHeldByOtherService();  // "HELD_BY_OTHER_SERVICE"

// The image was written or replaced by another program while it was
// compressed: the result is of an older version and is not placed; the file
// at the image's path is left as that program left it.
const base::Error& ErrorSourceChanged();  // "SOURCE_CHANGED"
// The image was deleted while it was compressed: nothing is placed and the
// path stays empty.
const base::Error& ErrorSourceGone();  // "SOURCE_GONE"
// A file appeared at an output path that was free when the run started: it
// is not overwritten.
const base::Error& ErrorOutputPathAppeared();  // "OUTPUT_PATH_APPEARED"
// The file at the output path (kept before the run) was written, replaced or
// deleted while the image was compressed: the path is left as it is now.
const base::Error& ErrorOutputPathChanged();  // "OUTPUT_PATH_CHANGED"

// A Remove or Restore of the task came after the worker took it for a run
// and after the run reported its start, but before the run held the task:
// the run ends without compressing, and nothing was touched.
const base::Error& ErrorCompressWithdrawn();  // "COMPRESS_WITHDRAWN"

// The image is an animated PNG: the PNG codec keeps only its first frame, so
// it is refused and left as it is. "ANIMATED_PNG_NOT_SUPPORTED"
const base::Error& ErrorAnimatedPngNotSupported();

// The size in bytes of the file at input, or the file system's error (callers
// that need a number on failure use 0). Follows symbolic links.
base::Result<int64_t> getFileSize(const std::string& input);

// A fresh error with the text of e, a comma and size in decimal. It never
// compares equal to e or to any named error.
base::Error errorWithSize(const base::Error& e, int64_t size);

}  // namespace task

#endif  // TASK_ERRORS_H_
