// The target-size search: compress an image so that its file lands just
// under a requested size, by JPEG quality bisection (when dimensions are
// requested) or by a scale search driven by a fitted size model.
//
// The pipeline hands in its temporary source and output paths, the target
// already lowered to 95 % and a tolerance of 0.05/0.95. The result is the
// file at output. A first, normal compression decides whether a search runs
// at all: a result within the window or below it stands.
//
// Size classes, with tolerantSize = tolerance x targetFileSize truncated: a
// size is too large when size - target > tolerantSize, too small when
// target - size > tolerantSize, and within the window otherwise.
//
// Requested dimensions whose pixel count exceeds img::kMaxPixels are refused
// before anything is decoded or resized, and so is any attempt the scale
// search would make beyond that limit.
//
// The searches print their trace lines on standard output:
//   "percentValue min:%f max:%f ps:%f mid:%f initMax:%f"
//   "n: %d targetSize: %v tolerantSize: %v mid,min,max: %v %v %v rs: %v"
//   "n: %d targetSize: %v tolerantSize: %v mid,min,max: %v %v %v"
// where %v prints a number in its shortest exact form (exponent form from
// 1e+06 on, and below 1e-04).
//
// Files: the first pass and the final write use output; a JPEG attempt of
// the scale search uses input + "try.jpg", removed after each attempt
// whatever its outcome; a PNG attempt overwrites output. A search that fails
// removes output.
//
// Thread safety: no shared state; parallel searches must use distinct paths.
#ifndef TASK_TARGET_SIZE_H_
#define TASK_TARGET_SIZE_H_

#include <cstdint>
#include <functional>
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

// What a strategy operation gives. When fileWritten is true the result is
// the file at the output path and out is not image data; otherwise out is
// the image, and CompressTargetSize writes it to the output path.
struct StrategyResult {
  std::string out;
  bool fileWritten = false;
  base::MaybeError e;
};

// One codec behind the search loops.
class ICompress {
 public:
  virtual ~ICompress() = default;
  // The quality search on input (the resized first pass) between min and max.
  virtual StrategyResult findBestQuality(const std::string& input,
                                         int64_t targetFileSize,
                                         int64_t tolerantSize, float min,
                                         float max) = 0;
  // The scale search.
  virtual StrategyResult findBestSize(const std::string& input,
                                      const std::string& output,
                                      int64_t targetFileSize,
                                      int64_t tolerantSize) = 0;
  // The first pass: a plain compression, at the requested dimensions if any.
  virtual StrategyResult tryNormalCompress(
      const std::string& input, const std::string& output,
      const std::optional<CompressOption>& option) = 0;
};

// JPEG: resize with EXIF and ICC kept, quality bisection, JPEG scale model.
class CompressJPEGTargetSize : public ICompress {
 public:
  StrategyResult findBestQuality(const std::string& input,
                                 int64_t targetFileSize, int64_t tolerantSize,
                                 float min, float max) override;
  StrategyResult findBestSize(const std::string& input,
                              const std::string& output, int64_t targetFileSize,
                              int64_t tolerantSize) override;
  StrategyResult tryNormalCompress(
      const std::string& input, const std::string& output,
      const std::optional<CompressOption>& option) override;
};

// PNG: resample and quantise; no quality search (errorNoQualityFound).
class CompressPNGTargetSize : public ICompress {
 public:
  StrategyResult findBestQuality(const std::string& input,
                                 int64_t targetFileSize, int64_t tolerantSize,
                                 float min, float max) override;
  // The settled attempt's PNG bytes come back as out (fileWritten false), so
  // the file at output is that attempt even when a later, rejected attempt
  // overwrote it.
  StrategyResult findBestSize(const std::string& input,
                              const std::string& output, int64_t targetFileSize,
                              int64_t tolerantSize) override;
  StrategyResult tryNormalCompress(
      const std::string& input, const std::string& output,
      const std::optional<CompressOption>& option) override;
};

// GIF: gifsicle with resizing; no quality search (errorNoQualityFound).
class CompressGifTargetSize : public ICompress {
 public:
  StrategyResult findBestQuality(const std::string& input,
                                 int64_t targetFileSize, int64_t tolerantSize,
                                 float min, float max) override;
  StrategyResult findBestSize(const std::string& input,
                              const std::string& output, int64_t targetFileSize,
                              int64_t tolerantSize) override;
  StrategyResult tryNormalCompress(
      const std::string& input, const std::string& output,
      const std::optional<CompressOption>& option) override;
};

// The search with a given strategy: errorTargetSizeRequired for a target of
// 0; the first pass's error unchanged (output untouched by the search); a
// failed search's error (with its size suffix) and output removed.
SearchResult CompressTargetSize(const std::string& input,
                                const std::string& output,
                                int64_t targetFileSize, double tolerance,
                                const std::optional<CompressOption>& option,
                                ICompress& iCompress);

// CompressTargetSize with the JPEG, PNG or GIF strategy.
SearchResult CompressJPEG(const std::string& input, const std::string& output,
                          int64_t targetFileSize, double tolerance,
                          const std::optional<CompressOption>& option);
SearchResult CompressPNG(const std::string& input, const std::string& output,
                         int64_t targetFileSize, double tolerance,
                         const std::optional<CompressOption>& option);
SearchResult CompressGif(const std::string& input, const std::string& output,
                         int64_t targetFileSize, double tolerance,
                         const std::optional<CompressOption>& option);

// ((x - b) / a) raised to the power c, in double precision.
double dLinearPow(double x, double a, double b, double c);

// The scale models: the linear scale expected to give sizePercent of a
// reference size.
double jpgPredictScale(double sizePercent);
double pngPredictScale(double sizePercent);
double gifPredictScale(double sizePercent);

// One attempt of the scale search at w x h pixels.
struct Attempt {
  std::string out;
  int64_t size = 0;
  base::MaybeError err;
};
using ChangeSizeFunc = std::function<Attempt(int w, int h)>;
using PredictScaleFunc = std::function<double(double sizePercent)>;

// The scale search over changeSize (see the .cc for the steps). Its result
// is the attempt it settled on: the one within the window, else the last
// one too small, else the first attempt at 99 % unless that one is too
// large, which ends the search with errorTargetSizePredictSearchNotFound
// (plus the size suffix) instead of passing off a file above the target.
// Ends with an error, not an attempt, when the model has no finite answer
// (equal size bounds, an image without pixels) or would ask for more than
// img::kMaxPixels.
SearchResult targetSizePredictSearch(const std::string& input,
                                     int64_t targetFileSize,
                                     int64_t tolerantSize,
                                     const ChangeSizeFunc& changeSize,
                                     const PredictScaleFunc& predictScale);

// The attempts of the three strategies' scale searches. The JPEG one works
// through input + "try.jpg"; the PNG one writes output and returns its
// bytes; the GIF one returns gifsicle's standard output.
Attempt jpgChangeSize(const std::string& input, int w, int h);
Attempt pngChangeSize(const std::string& input, const std::string& output,
                      int w, int h);
Attempt gifChangeSize(const std::string& input, int w, int h);

// The JPEG at input scaled to exactly w x h by the thumbnail library, with
// the source's EXIF block (as the first APP1) and its ICC profile (its APP2
// "ICC_PROFILE" segments, in order) carried over. Written to output unless
// output is empty.
SearchResult jpgResizePreserveExif(const std::string& input,
                                   const std::string& output, int w, int h);

// A number as "%v" prints it in the trace lines.
std::string FormatTraceNumber(double v);
std::string FormatTraceNumber(float v);

}  // namespace task

#endif  // TASK_TARGET_SIZE_H_
