/*
 * Defines the named errors, whose identity carries their meaning, and two helpers that return file
 * sizes and extend an error's text. One macro stamps out an accessor per error, so they share the
 * same lifetime and first-use behaviour.
 */
#include "task/errors.h"

#include "platform/files.h"

namespace task {

// The static pointer is initialised once even when several threads make the first call together.
// The object stays on the heap for good, so a returned reference is still valid while other
// statics are destroyed at exit.
#define TASK_NAMED_ERROR(name, text)             \
  const base::Error& name() {                    \
    static const base::Error* const e =          \
        new base::Error(text); /* never freed */ \
    return *e;                                   \
  }

TASK_NAMED_ERROR(errorNotCompressed, "not compressed")
TASK_NAMED_ERROR(errorNoBackup, "no backup")
TASK_NAMED_ERROR(errorFormatNotSupported, "FORMAT_NOT_SUPPORTED")
TASK_NAMED_ERROR(errorAlreadyCompressed, "ALREADY_COMPRESSED")
TASK_NAMED_ERROR(errorRenameFilename, "RENAME_FILENAME_FAILED")
TASK_NAMED_ERROR(errorNoQualityFound, "NO_QUALITY_FOUND")
TASK_NAMED_ERROR(errorTargetSizeRequired, "TARGET_SIZE_REQUIRED")
TASK_NAMED_ERROR(errorTargetSizePredictSearchNotFound,
                 "TARGET_SIZE_PREDICT_SEARCH_NOT_FOUND")
TASK_NAMED_ERROR(errorTargetSizeBinarySearchNotFound,
                 "TARGET_SIZE_BINARY_SEARCH_NOT_FOUND")
TASK_NAMED_ERROR(ErrorCompressFailed, "COMPRESS_FAILED")
TASK_NAMED_ERROR(ErrorCompressLarger, "COMPRESS_LARGER")
TASK_NAMED_ERROR(ErrorCompressFileFailed, "COMPRESS_FILE_FAILED")
TASK_NAMED_ERROR(ErrorOutputPathTaken, "OUTPUT_PATH_TAKEN")
TASK_NAMED_ERROR(ErrorOutputIsSource, "OUTPUT_IS_SOURCE")
TASK_NAMED_ERROR(ErrorSourceChanged, "SOURCE_CHANGED")
TASK_NAMED_ERROR(ErrorSourceGone, "SOURCE_GONE")
TASK_NAMED_ERROR(ErrorOutputPathAppeared, "OUTPUT_PATH_APPEARED")
TASK_NAMED_ERROR(ErrorOutputPathChanged, "OUTPUT_PATH_CHANGED")
TASK_NAMED_ERROR(ErrorHeldByOtherService, "HELD_BY_OTHER_SERVICE")
TASK_NAMED_ERROR(ErrorCompressWithdrawn, "COMPRESS_WITHDRAWN")
TASK_NAMED_ERROR(ErrorAnimatedPngNotSupported, "ANIMATED_PNG_NOT_SUPPORTED")

#undef TASK_NAMED_ERROR

base::Result<int64_t> getFileSize(const std::string& input) {
  auto st = platform::Status(input);
  // A failed lookup keeps its cause, with the operation and path added, so it cannot be mistaken
  // for an empty file of size 0.
  if (!st)
    return base::Unexpected(platform::ToError("stat", input, st.error()));
  return st->size;
}

base::Error errorWithSize(const base::Error& e, int64_t size) {
  // Building a new Error gives it its own identity; code that tests for a named error with == must
  // do so before the size is added.
  return base::Error(e.text() + "," + std::to_string(size));
}

}  // namespace task
