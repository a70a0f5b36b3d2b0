// The target-size search: compress an image so that its file lands just
// under a requested size, by JPEG quality bisection (when dimensions are
// requested) or by a scale search driven by a fitted size model.
//
// CompressToRequestedSize is the search as the pipeline runs it, on its
// temporary source and output paths: it aims at kTargetShare of the
// requested size with the tolerance kTargetTolerance. The result is the file
// at output. A first, normal compression decides whether a search runs at
// all: a result within the window or below it stands.
//
// Size classes, with tolerantSize = tolerance x targetFileSize truncated: a
// size is too large when size - target > tolerantSize, too small when
// target - size > tolerantSize, and within the window otherwise.
//
// Each format is one row of functions (TargetSizeStrategy): its first pass,
// its quality bisection where it has one, its scale model and its scale
// search attempt. The search loops are written once, over a row.
//
// Requested dimensions whose pixel count exceeds img::kMaxPixels are refused
// before anything is decoded or resized, and so is any attempt the scale
// search would make beyond that limit.
//
// The searches print their trace lines on standard output (diagnostics,
// base/log.h):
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

// The share of the requested size the search aims at, and the tolerance of
// its window: together the window runs from about 90 % to 100 % of the
// requested size (truncation may move each end by at most one byte).
inline constexpr double kTargetShare = 0.95;
inline constexpr double kTargetTolerance = 0.05 / 0.95;

// The search options.
struct CompressOption {
  int32_t targetWidth = 0;  // dimensions count only when both are > 0
  int32_t targetHeight = 0;
  int32_t initQuality = 0;  // JPEG quality of the first pass with dimensions
  int32_t minQuality = 0;   // bounds of the JPEG quality bisection
  int32_t maxQuality = 0;
};

// What the search, one of its steps or one attempt gives: out, the image
// (or, when fileWritten, a printout: the image is then the file at the
// output path); size, the length an attempt of the scale search measured (0
// elsewhere); and the error.
struct SearchResult {
  std::string out;
  int64_t size = 0;
  base::MaybeError err;
  bool fileWritten = false;
};

// One format's steps. The search loops call them; CompressTargetSize writes
// a result that is not fileWritten to the output path.
struct TargetSizeStrategy {
  // The first pass: a plain compression, at the requested dimensions if any.
  SearchResult (*tryNormalCompress)(
      const std::string& input, const std::string& output,
      const std::optional<CompressOption>& option);
  // The quality search on input (the resized first pass) between min and
  // max; null where the format has none (errorNoQualityFound).
  SearchResult (*findBestQuality)(const std::string& input,
                                  int64_t targetFileSize, int64_t tolerantSize,
                                  float min, float max);
  // The scale model: the linear scale expected to give sizePercent of a
  // reference size.
  double (*predictScale)(double sizePercent);
  // One attempt of the scale search at w x h pixels, with its size.
  SearchResult (*changeSize)(const std::string& input,
                             const std::string& output, int w, int h);
};

// JPEG: resize with EXIF and ICC kept, quality bisection, JPEG scale model;
// an attempt works through input + "try.jpg" and returns the JPEG bytes.
extern const TargetSizeStrategy kJpegTargetSize;
// PNG: resample and quantise; no quality search. An attempt writes output
// and returns its bytes, so the file at output is the settled attempt even
// when a later, rejected attempt overwrote it.
extern const TargetSizeStrategy kPngTargetSize;
// GIF: gifsicle with resizing; no quality search. An attempt returns
// gifsicle's standard output.
extern const TargetSizeStrategy kGifTargetSize;

// The search as a compression with a requested size (> 0) runs it on a
// "jpg", "png" or "gif" image (any other format: errorFormatNotSupported):
// at kTargetShare of requestedSize with kTargetTolerance, at width x height
// when both are > 0 (each taken as its low 32 bits, signed), a JPEG's first
// pass with dimensions at img::DefaultCjpegQuality and its bisection between
// qualities 20 and 100. Dimensions above img::kMaxPixels are refused first,
// whatever the format.
base::MaybeError CompressToRequestedSize(const std::string& format,
                                         const std::string& input,
                                         const std::string& output,
                                         uint64_t requestedSize, uint64_t width,
                                         uint64_t height);

// The search with a given strategy: errorTargetSizeRequired for a target of
// 0; the first pass's error unchanged (output untouched by the search); a
// failed search's error (with its size suffix) and output removed.
SearchResult CompressTargetSize(const std::string& input,
                                const std::string& output,
                                int64_t targetFileSize, double tolerance,
                                const std::optional<CompressOption>& option,
                                const TargetSizeStrategy& strategy);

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

using ChangeSizeFunc = std::function<SearchResult(int w, int h)>;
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
