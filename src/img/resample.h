// Mitchell–Netravali resampling of decoded pictures, whole or as their rows
// arrive.
//
// Thread safety: ResampleMitchell is free of shared state and may itself use
// a second thread for large images; a RowResampler belongs to one thread at a
// time.
#ifndef IMG_RESAMPLE_H_
#define IMG_RESAMPLE_H_

#include <array>
#include <cstdint>
#include <vector>

#include "base/error.h"
#include "img/image.h"

namespace img {

// Resamples to exactly width x height with the Mitchell–Netravali cubic
// (B = C = 1/3), separably (rows first, then columns), support of 4 source
// pixels widened by the reduction factor when shrinking; colour is weighted
// by alpha. A 0 (or negative) width or height is derived from the other axis
// keeping the aspect ratio (source size divided by the other axis's scale,
// +0.7, truncated, at least 1); both 0 or the same size give the image
// unchanged. Resampled palette images are RGB, or RGBA when an entry is not
// opaque; other models keep theirs. The rows go through a RowResampler;
// large images are split between two threads by output rows, each with its
// own.
//
// Errors: an invalid source (see IsValidImage), a target (given or derived)
// or an intermediate (source height x target width) above kMaxPixels, both
// refused before allocating, and memory exhaustion in either thread.
base::Result<Image> ResampleMitchell(const Image& src, int width, int height);

// ResampleMitchell of a picture that arrives one row at a time, top to
// bottom, holding only the rows the filter still needs: each arriving row gets
// its horizontal pass at once, and an output row its vertical pass as soon as
// its source rows are in. The result equals ResampleMitchell of the whole
// picture to the same explicit size, bit for bit; to the picture's own size
// that is the picture unchanged (a palette source stays one).
//
// Memory: one source row as floats and about 4x (source / target height)
// resampled rows, besides the result.
//
// Not thread-safe: an object belongs to one thread at a time.
class RowResampler {
 public:
  // A resampler from src_width x src_height pixels of model (palette: the
  // entries of a kPalette source, at most 256) to width x height. An error
  // for sizes below 1, a source, target or kept rows above kMaxPixels, a
  // palette source without entries, or memory exhaustion.
  static base::Result<RowResampler> Make(
      int src_width, int src_height, PixelModel model,
      std::vector<std::array<uint8_t, 4>> palette, int width, int height);

  // The next source row: src_width pixels of the source model, one index
  // byte per pixel for kPalette (an index past the palette counts as opaque
  // black, as in ResampleMitchell). Rows past the last are an error.
  base::Result<void> AddRow(const uint8_t* row);

  // The result, once every source row is in; an error before.
  base::Result<Image> Finish();

 private:
  friend base::Result<Image> ResampleMitchell(const Image& src, int width,
                                              int height);

  RowResampler() = default;
  // A resampler that makes only output rows [out_begin, out_end) and is fed
  // only the source rows [rows_begin_, rows_end_) they need.
  static base::Result<RowResampler> MakeBand(
      int src_width, int src_height, PixelModel model,
      std::vector<std::array<uint8_t, 4>> palette, int width, int height,
      int out_begin, int out_end);
  static base::Result<RowResampler> MakeOrThrow(
      int src_width, int src_height, PixelModel model,
      std::vector<std::array<uint8_t, 4>> palette, int width, int height,
      int out_begin, int out_end);
  // ResampleMitchell of a valid src to a different, checked size.
  static base::Result<Image> Resample(const Image& src, int width, int height);
  void Horizontal(const uint8_t* row, float* out);
  void EmitRow(int y);

  int src_width_ = 0, src_height_ = 0;
  PixelModel src_model_ = PixelModel::kRGB;
  int channels_ = 0;  // after palette expansion
  bool alpha_ = false;
  // Premultiplied float colour of every palette index (256 entries).
  std::vector<float> palette_floats_;
  // First tap of each output column (an index into row_floats_, in pixels)
  // and of each output row (a source row, maybe outside the picture).
  std::vector<int> x_start_, y_start_;
  std::vector<float> x_weights_, y_weights_;
  int x_taps_ = 0, y_taps_ = 0, x_pad_ = 0;
  // One source row as premultiplied floats, edge pixels repeated x_pad_
  // times on the left and as needed on the right.
  std::vector<float> row_floats_;
  // Horizontally resampled rows, source row y in slot y % ring_rows_.
  std::vector<float> ring_;
  int ring_rows_ = 0;
  std::vector<float> acc_;
  // Same size as the source: rows are copied, not filtered.
  bool unchanged_ = false;
  // The source rows fed, [rows_begin_, rows_end_), and the output rows made,
  // [out_begin_, out_end_); dst_ holds the latter.
  int rows_begin_ = 0, rows_end_ = 0, out_begin_ = 0, out_end_ = 0;
  int rows_in_ = 0, rows_out_ = 0;
  Image dst_;
};

}  // namespace img

#endif  // IMG_RESAMPLE_H_
