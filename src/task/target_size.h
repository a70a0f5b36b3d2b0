// The target-size search: compress an image so that its file lands just
// under a requested size, by JPEG quality bisection (when dimensions are
// requested) or by a scale search driven by a fitted size model.
//
// The pipeline hands in its temporary source and output paths, the target
// already lowered to 95 % and a tolerance of 0.05/0.95. The result is the
// file at output.
//
// Thread safety: no shared state; parallel searches must use distinct paths.
#ifndef TASK_TARGET_SIZE_H_
#define TASK_TARGET_SIZE_H_

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace task {

// The search options.
struct CompressOption {
  int32_t targetWidth = 0;  // dimensions count only when both are > 0
  int32_t targetHeight = 0;
  int32_t initQuality = 0;  // JPEG quality of the first pass with dimensions
  int32_t minQuality = 0;   // bounds of the JPEG quality bisection
  int32_t maxQuality = 0;
};

// What a search gives: out (bytes or a printout, see the strategies) and the
// error.
struct SearchResult {
  std::string out;
  base::MaybeError err;
};

SearchResult CompressJPEG(const std::string& input, const std::string& output,
                          int64_t targetFileSize, double tolerance,
                          const std::optional<CompressOption>& option);
SearchResult CompressPNG(const std::string& input, const std::string& output,
                         int64_t targetFileSize, double tolerance,
                         const std::optional<CompressOption>& option);
SearchResult CompressGif(const std::string& input, const std::string& output,
                         int64_t targetFileSize, double tolerance,
                         const std::optional<CompressOption>& option);

}  // namespace task

#endif  // TASK_TARGET_SIZE_H_
