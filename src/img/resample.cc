#include "img/resample.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace img {
namespace {

// Mitchell–Netravali cubic with B = C = 1/3.
double Mitchell(double x) {
  constexpr double B = 1.0 / 3, C = 1.0 / 3;
  x = std::fabs(x);
  if (x < 1) {
    return ((12 - 9 * B - 6 * C) * x * x * x + (-18 + 12 * B + 6 * C) * x * x +
            (6 - 2 * B)) /
           6;
  }
  if (x < 2) {
    return ((-B - 6 * C) * x * x * x + (6 * B + 30 * C) * x * x +
            (-12 * B - 48 * C) * x + (8 * B + 24 * C)) /
           6;
  }
  return 0;
}

// For each output position: the first source index and the normalised
// weights of the taps from there.
struct Taps {
  int taps = 0;
  std::vector<int> start;
  std::vector<float> weights;  // taps per output position
};

// Taps per output position: the filter's support of 4 source pixels, widened
// by the reduction factor when shrinking.
int MakeTapCount(int src, int dst) {
  const double scale = static_cast<double>(src) / dst;
  const double radius = 2 * std::max(1.0, scale);
  return static_cast<int>(std::ceil(2 * radius)) + 1;
}

Taps MakeTaps(int src, int dst) {
  Taps t;
  const double scale = static_cast<double>(src) / dst;
  const double stretch = std::max(1.0, scale);
  const double radius = 2 * stretch;
  t.taps = MakeTapCount(src, dst);
  t.start.resize(static_cast<size_t>(dst));
  t.weights.assign(static_cast<size_t>(dst) * t.taps, 0.f);
  for (int i = 0; i < dst; ++i) {
    const double center = (i + 0.5) * scale - 0.5;
    const int first = static_cast<int>(std::floor(center - radius)) + 1;
    t.start[i] = first;
    double sum = 0;
    std::vector<double> w(static_cast<size_t>(t.taps));
    for (int k = 0; k < t.taps; ++k) {
      w[k] = Mitchell((first + k - center) / stretch);
      sum += w[k];
    }
    for (int k = 0; k < t.taps; ++k) {
      t.weights[size_t(i) * t.taps + k] =
          static_cast<float>(sum != 0 ? w[k] / sum : 0);
    }
  }
  return t;
}

std::string SizeText(double w, double h) {
  auto text = [](double v) {
    return std::to_string(static_cast<int64_t>(std::min(v, 9.2e18)));
  };
  return text(w) + "x" + text(h);
}

// Both sides of the target, one derived from the other when it is 0 (or
// negative), checked against the pixel limit while still in floating point.
base::Result<std::pair<int, int>> TargetSize(const Image& src, int width,
                                             int height) {
  double w = std::max(width, 0), h = std::max(height, 0);
  if (w == 0) {
    const double scale_y = static_cast<double>(src.height) / h;
    w = std::max(1.0, std::trunc(0.7 + src.width / scale_y));
  } else if (h == 0) {
    const double scale_x = static_cast<double>(src.width) / w;
    h = std::max(1.0, std::trunc(0.7 + src.height / scale_x));
  }
  if (w * h > static_cast<double>(kMaxPixels)) {
    return base::Unexpected("resample: target " + SizeText(w, h) +
                            " exceeds the pixel limit of " +
                            std::to_string(kMaxPixels));
  }
  return std::pair<int, int>(static_cast<int>(w), static_cast<int>(h));
}

// The vertical pass's last step for one output row of sums: colour back
// from premultiplied, then rounded to bytes.
void FinishRow(float* acc, int width, int c, bool alpha, uint8_t* out) {
  for (int x = 0; x < width; ++x) {
    float* px = &acc[size_t(x) * c];
    if (alpha) {
      const float a = std::clamp(px[c - 1], 0.f, 255.f);
      for (int ch = 0; ch < c - 1; ++ch) {
        px[ch] = a > 0 ? px[ch] * 255.f / a : 0.f;
      }
      px[c - 1] = a;
    }
    for (int ch = 0; ch < c; ++ch) {
      out[size_t(x) * c + ch] =
          static_cast<uint8_t>(std::lround(std::clamp(px[ch], 0.f, 255.f)));
    }
  }
}

}  // namespace

base::Result<Image> ResampleMitchell(const Image& src, int width, int height) {
  if (!IsValidImage(src)) {
    return base::Unexpected("resample: invalid source image (" +
                            std::to_string(src.width) + "x" +
                            std::to_string(src.height) + ", " +
                            std::to_string(src.pix.size()) + " bytes)");
  }
  if (width <= 0 && height <= 0) return src;
  auto size = TargetSize(src, width, height);
  if (!size) return base::Unexpected(size.error());
  const auto [w, h] = *size;
  if (w == src.width && h == src.height) return src;
  // The rows pass may keep up to a float row of the target width per source
  // row; sizes that could need more are refused.
  if (int64_t{src.height} * w > kMaxPixels) {
    return base::Unexpected("resample: " + std::to_string(src.width) + "x" +
                            std::to_string(src.height) + " to " +
                            std::to_string(w) + "x" + std::to_string(h) +
                            " needs an intermediate above the pixel limit");
  }
  try {
    return RowResampler::Resample(src, w, h);
  } catch (const std::bad_alloc&) {
    return base::Unexpected("resample: out of memory");
  } catch (const std::length_error&) {
    return base::Unexpected("resample: out of memory");
  }
}

// ---- row by row ----
//
// Every output sample sums its taps in tap order, from 0.f, as w * v with v
// the premultiplied sample, in single precision: first along the row, then
// down the column of those sums. Source samples become floats once per row,
// the row is padded with copies of its edge pixels so that the taps need no
// clamping, and SSE2 computes the channels of a pixel (or four outputs) side
// by side, lane by lane exactly as the portable code does.

namespace {

// Premultiplied floats of one pixel (c channels), as Resample computes them.
inline void PixelToFloats(const uint8_t* p, int c, bool alpha, float* out) {
  const float a = alpha ? p[c - 1] / 255.f : 1.f;
  for (int ch = 0; ch < c; ++ch) {
    out[ch] = (alpha && ch < c - 1) ? p[ch] * a : p[ch];
  }
}

#if defined(__SSE2__)

// Bytes to floats (exact: every byte value is a float).
void BytesToFloats(const uint8_t* in, size_t n, float* out) {
  size_t i = 0;
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i lo = _mm_unpacklo_epi8(b, zero);
    const __m128i hi = _mm_unpackhi_epi8(b, zero);
    _mm_storeu_ps(out + i, _mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, zero)));
    _mm_storeu_ps(out + i + 4, _mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, zero)));
    _mm_storeu_ps(out + i + 8, _mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, zero)));
    _mm_storeu_ps(out + i + 12, _mm_cvtepi32_ps(_mm_unpackhi_epi16(hi, zero)));
  }
  for (; i < n; ++i) out[i] = in[i];
}

// n RGBA float pixels premultiplied in place as PixelToFloats does: colour
// times (alpha / 255), alpha kept.
void PremultiplyRgba(float* p, int n) {
  const __m128 k255 = _mm_set1_ps(255.f);
  const __m128 alpha_lane = _mm_castsi128_ps(_mm_set_epi32(-1, 0, 0, 0));
  for (int x = 0; x < n; ++x, p += 4) {
    const __m128 v = _mm_loadu_ps(p);
    const __m128 a = _mm_div_ps(_mm_shuffle_ps(v, v, 0xFF), k255);
    const __m128 m = _mm_mul_ps(v, a);
    _mm_storeu_ps(
        p, _mm_or_ps(_mm_and_ps(alpha_lane, v), _mm_andnot_ps(alpha_lane, m)));
  }
}

// Stores the first C (3 or 4) lanes of v at out.
template <int C>
inline void StorePixel(float* out, __m128 v) {
  if constexpr (C == 4) {
    _mm_storeu_ps(out, v);
  } else {
    _mm_storel_pi(reinterpret_cast<__m64*>(out), v);
    _mm_store_ss(out + 2, _mm_movehl_ps(v, v));
  }
}

// One output pixel of C = 3 or 4 channels, the channels side by side in one
// register. A 3-channel load reads one float past the pixel: the row has a
// float of slack for it, and lane 3 is never stored.
template <int C>
inline __m128 TapsOfPixel(const float* p, const float* w, int taps) {
  __m128 acc = _mm_setzero_ps();
  for (int k = 0; k < taps; ++k, p += C) {
    acc = _mm_add_ps(acc, _mm_mul_ps(_mm_set1_ps(w[k]), _mm_loadu_ps(p)));
  }
  return acc;
}

#else

void BytesToFloats(const uint8_t* in, size_t n, float* out) {
  for (size_t i = 0; i < n; ++i) out[i] = in[i];
}

void PremultiplyRgba(float* p, int n) {
  for (int x = 0; x < n; ++x, p += 4) {
    const float a = p[3] / 255.f;
    for (int ch = 0; ch < 3; ++ch) p[ch] *= a;
  }
}

#endif

// The floats of n palette indices, C per pixel, from the palette's floats.
template <int C>
void PaletteToFloats(const uint8_t* row, int n, const float* palette,
                     float* out) {
  for (int x = 0; x < n; ++x, out += C) {
    std::memcpy(out, palette + size_t(row[x]) * C, C * sizeof(float));
  }
}

// The horizontal pass of one padded float row into width output pixels;
// start[x] indexes the padded row.
template <int C>
void HorizontalRow(const float* f, const int* start, const float* weights,
                   int taps, int width, float* out) {
  int x = 0;
#if defined(__SSE2__)
  if constexpr (C >= 3) {
    // Four outputs at a time keep four independent sums in flight.
    for (; x + 4 <= width; x += 4) {
      const float* p0 = f + size_t(start[x]) * C;
      const float* p1 = f + size_t(start[x + 1]) * C;
      const float* p2 = f + size_t(start[x + 2]) * C;
      const float* p3 = f + size_t(start[x + 3]) * C;
      const float* w0 = weights + size_t(x) * taps;
      const float* w1 = w0 + taps;
      const float* w2 = w1 + taps;
      const float* w3 = w2 + taps;
      __m128 a0 = _mm_setzero_ps(), a1 = _mm_setzero_ps();
      __m128 a2 = _mm_setzero_ps(), a3 = _mm_setzero_ps();
      for (int k = 0; k < taps; ++k) {
        const size_t o = size_t(k) * C;
        a0 = _mm_add_ps(a0,
                        _mm_mul_ps(_mm_set1_ps(w0[k]), _mm_loadu_ps(p0 + o)));
        a1 = _mm_add_ps(a1,
                        _mm_mul_ps(_mm_set1_ps(w1[k]), _mm_loadu_ps(p1 + o)));
        a2 = _mm_add_ps(a2,
                        _mm_mul_ps(_mm_set1_ps(w2[k]), _mm_loadu_ps(p2 + o)));
        a3 = _mm_add_ps(a3,
                        _mm_mul_ps(_mm_set1_ps(w3[k]), _mm_loadu_ps(p3 + o)));
      }
      StorePixel<C>(out + size_t(x) * C, a0);
      StorePixel<C>(out + size_t(x + 1) * C, a1);
      StorePixel<C>(out + size_t(x + 2) * C, a2);
      StorePixel<C>(out + size_t(x + 3) * C, a3);
    }
    for (; x < width; ++x) {
      StorePixel<C>(out + size_t(x) * C,
                    TapsOfPixel<C>(f + size_t(start[x]) * C,
                                   weights + size_t(x) * taps, taps));
    }
    return;
  }
#endif
  for (; x < width; ++x) {
    const float* p = f + size_t(start[x]) * C;
    const float* w = weights + size_t(x) * taps;
    float acc[C] = {};
    for (int k = 0; k < taps; ++k) {
      for (int ch = 0; ch < C; ++ch) acc[ch] += w[k] * p[k * C + ch];
    }
    for (int ch = 0; ch < C; ++ch) out[size_t(x) * C + ch] = acc[ch];
  }
}

}  // namespace

base::Result<RowResampler> RowResampler::Make(
    int src_width, int src_height, PixelModel model,
    std::vector<std::array<uint8_t, 4>> palette, int width, int height) {
  return MakeBand(src_width, src_height, model, std::move(palette), width,
                  height, 0, height);
}

base::Result<RowResampler> RowResampler::MakeBand(
    int src_width, int src_height, PixelModel model,
    std::vector<std::array<uint8_t, 4>> palette, int width, int height,
    int out_begin, int out_end) {
  try {
    return MakeOrThrow(src_width, src_height, model, std::move(palette), width,
                       height, out_begin, out_end);
  } catch (const std::bad_alloc&) {
    return base::Unexpected("resample: out of memory");
  } catch (const std::length_error&) {
    return base::Unexpected("resample: out of memory");
  }
}

base::Result<RowResampler> RowResampler::MakeOrThrow(
    int src_width, int src_height, PixelModel model,
    std::vector<std::array<uint8_t, 4>> palette, int width, int height,
    int out_begin, int out_end) {
  if (src_width < 1 || src_height < 1 || width < 1 || height < 1) {
    return base::Unexpected(
        "resample: no pixels (" + std::to_string(src_width) + "x" +
        std::to_string(src_height) + " to " + std::to_string(width) + "x" +
        std::to_string(height) + ")");
  }
  if (int64_t{width} * height > kMaxPixels ||
      int64_t{src_width} * src_height > kMaxPixels) {
    return base::Unexpected("resample: more than " +
                            std::to_string(kMaxPixels) + " pixels");
  }
  if (model == PixelModel::kPalette &&
      (palette.empty() || palette.size() > 256)) {
    return base::Unexpected("resample: palette of " +
                            std::to_string(palette.size()) + " entries");
  }
  RowResampler r;
  r.src_width_ = src_width;
  r.src_height_ = src_height;
  r.src_model_ = model;
  r.rows_end_ = src_height;
  r.out_begin_ = r.rows_out_ = out_begin;
  r.out_end_ = out_end;
  if (width == src_width && height == src_height) {
    // As ResampleMitchell: the picture unchanged, a palette one included.
    r.unchanged_ = true;
    r.channels_ = ChannelsOf(model);
    r.dst_.width = width;
    r.dst_.height = height;
    r.dst_.model = model;
    r.dst_.palette = std::move(palette);
    r.dst_.pix.resize(size_t(width) * height * r.channels_);
    return r;
  }
  PixelModel out_model = model;
  if (model == PixelModel::kPalette) {
    // Palette pictures come out as RGB, or RGBA when an entry is not
    // opaque; indices past the palette count as opaque black.
    bool alpha = false;
    for (const auto& e : palette) alpha |= e[3] != 255;
    out_model = alpha ? PixelModel::kRGBA : PixelModel::kRGB;
    const int c = ChannelsOf(out_model);
    r.palette_floats_.resize(size_t{256} * c);
    for (size_t i = 0; i < 256; ++i) {
      const std::array<uint8_t, 4> e =
          i < palette.size() ? palette[i]
                             : std::array<uint8_t, 4>{0, 0, 0, 255};
      PixelToFloats(e.data(), c, alpha, &r.palette_floats_[i * c]);
    }
  }
  r.channels_ = ChannelsOf(out_model);
  r.alpha_ = HasAlpha(out_model);
  const int c = r.channels_;

  Taps tx = MakeTaps(src_width, width), ty = MakeTaps(src_height, height);
  // The rows kept for the vertical pass; many when shrinking a tall picture
  // to a wide one, but never more than the picture has.
  r.ring_rows_ = std::min(ty.taps, src_height);
  if (int64_t{r.ring_rows_} * width > kMaxPixels) {
    return base::Unexpected("resample: " + std::to_string(src_width) + "x" +
                            std::to_string(src_height) + " to " +
                            std::to_string(width) + "x" +
                            std::to_string(height) +
                            " needs an intermediate above the pixel limit");
  }
  r.x_taps_ = tx.taps;
  r.y_taps_ = ty.taps;
  const int first = *std::min_element(tx.start.begin(), tx.start.end());
  const int last =
      *std::max_element(tx.start.begin(), tx.start.end()) + tx.taps - 1;
  r.x_pad_ = std::max(0, -first);
  const int pad_right = std::max(0, last - (src_width - 1));
  for (int& s : tx.start) s += r.x_pad_;
  r.x_start_ = std::move(tx.start);
  r.x_weights_ = std::move(tx.weights);
  r.y_start_ = std::move(ty.start);
  r.y_weights_ = std::move(ty.weights);
  if (out_begin > 0 || out_end < height) {
    // A band of output rows needs only the source rows its taps reach
    // (starts grow with the row).
    r.rows_in_ = r.rows_begin_ =
        std::clamp(r.y_start_[out_begin], 0, src_height - 1);
    r.rows_end_ =
        std::clamp(r.y_start_[out_end - 1] + r.y_taps_ - 1, 0, src_height - 1) +
        1;
  }
  // One float of slack for 4-wide loads of 3-channel pixels.
  r.row_floats_.resize(size_t(r.x_pad_ + src_width + pad_right) * c + 1);
  r.ring_.resize(size_t(r.ring_rows_) * width * c);
  r.acc_.resize(size_t(width) * c);
  r.dst_.width = width;
  r.dst_.height = out_end - out_begin;
  r.dst_.model = out_model;
  r.dst_.pix.resize(size_t(width) * r.dst_.height * c);
  return r;
}

void RowResampler::Horizontal(const uint8_t* row, float* out) {
  const int c = channels_, sw = src_width_;
  float* f = row_floats_.data();
  float* p = f + size_t(x_pad_) * c;
  if (src_model_ == PixelModel::kPalette) {
    // A copy of constant size per pixel, not a call.
    if (c == 3) {
      PaletteToFloats<3>(row, sw, palette_floats_.data(), p);
    } else {
      PaletteToFloats<4>(row, sw, palette_floats_.data(), p);
    }
  } else if (c == 2) {
    for (int x = 0; x < sw; ++x, p += c) {
      PixelToFloats(row + size_t(x) * c, c, true, p);
    }
  } else {
    BytesToFloats(row, size_t(sw) * c, p);
    if (c == 4) PremultiplyRgba(p, sw);
  }
  // The taps past either edge read copies of the edge pixel.
  const float* left = f + size_t(x_pad_) * c;
  for (int x = 0; x < x_pad_; ++x) std::copy_n(left, c, f + size_t(x) * c);
  float* right = f + size_t(x_pad_ + sw - 1) * c;
  for (float* q = right + c; q + c <= f + row_floats_.size(); q += c) {
    std::copy_n(right, c, q);
  }
  const int width = dst_.width;
  switch (c) {
    case 1:
      HorizontalRow<1>(f, x_start_.data(), x_weights_.data(), x_taps_, width,
                       out);
      break;
    case 2:
      HorizontalRow<2>(f, x_start_.data(), x_weights_.data(), x_taps_, width,
                       out);
      break;
    case 3:
      HorizontalRow<3>(f, x_start_.data(), x_weights_.data(), x_taps_, width,
                       out);
      break;
    default:
      HorizontalRow<4>(f, x_start_.data(), x_weights_.data(), x_taps_, width,
                       out);
      break;
  }
}

void RowResampler::EmitRow(int y) {
  const int width = dst_.width, c = channels_, sh = src_height_;
  const size_t n = size_t(width) * c;
  std::fill(acc_.begin(), acc_.end(), 0.f);
  const float* w = &y_weights_[size_t(y) * y_taps_];
  for (int k = 0; k < y_taps_; ++k) {
    const int sy = std::clamp(y_start_[y] + k, 0, sh - 1);
    const float* row = &ring_[size_t(sy % ring_rows_) * n];
    const float wk = w[k];
    for (size_t i = 0; i < n; ++i) acc_[i] += wk * row[i];
  }
  FinishRow(acc_.data(), width, c, alpha_,
            &dst_.pix[size_t(y - out_begin_) * n]);
}

base::Result<void> RowResampler::AddRow(const uint8_t* row) {
  if (rows_in_ >= rows_end_) {
    return base::Unexpected("resample: more than " +
                            std::to_string(rows_end_ - rows_begin_) + " rows");
  }
  const size_t n = size_t(dst_.width) * channels_;
  if (unchanged_) {
    std::memcpy(&dst_.pix[size_t(rows_in_) * n], row, n);
    rows_out_ = ++rows_in_;
    return {};
  }
  Horizontal(row, &ring_[size_t(rows_in_ % ring_rows_) * n]);
  ++rows_in_;
  // Every output row whose last source row is now in.
  while (rows_out_ < out_end_ && std::min(y_start_[rows_out_] + y_taps_ - 1,
                                          src_height_ - 1) < rows_in_) {
    EmitRow(rows_out_++);
  }
  return {};
}

base::Result<Image> RowResampler::Finish() {
  if (rows_in_ != rows_end_ || rows_out_ != out_end_) {
    return base::Unexpected(
        "resample: " + std::to_string(rows_in_ - rows_begin_) + " of " +
        std::to_string(rows_end_ - rows_begin_) + " rows");
  }
  return std::move(dst_);
}

base::Result<Image> RowResampler::Resample(const Image& src, int width,
                                           int height) {
  const size_t stride = size_t(src.width) * src.Channels();
  // Output rows [begin, end) from the source rows they need.
  auto band = [&](int begin, int end) -> base::Result<Image> {
    base::Result<RowResampler> r =
        MakeBand(src.width, src.height, src.model, src.palette, width, height,
                 begin, end);
    if (!r) return base::Unexpected(r.error());
    for (int y = r->rows_begin_; y < r->rows_end_; ++y) {
      RETURN_IF_ERROR(r->AddRow(&src.pix[size_t(y) * stride]));
    }
    return r->Finish();
  };
  // Large pictures are split between two threads by output rows; each half
  // filters the source rows its rows need, the few in the middle twice.
  const double work =
      double(src.height) * width * MakeTapCount(src.width, width) +
      double(height) * width * MakeTapCount(src.height, height);
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  const int channels = src.model == PixelModel::kPalette ? 3 : src.Channels();
  if (work * channels < 4e6 || height < 2 || hw < 2) {
    return band(0, height);
  }
  const int mid = height / 2;
  // An exception on either thread (memory exhaustion) is rethrown here once
  // both halves are done.
  std::optional<base::Result<Image>> lower;
  std::exception_ptr lower_error;
  std::thread other;
  try {
    other = std::thread([&] {
      try {
        lower = band(mid, height);
      } catch (...) {
        lower_error = std::current_exception();
      }
    });
  } catch (const std::system_error&) {
    return band(0, height);  // no second thread to be had: do it all here
  }
  std::optional<base::Result<Image>> upper;
  std::exception_ptr upper_error;
  try {
    upper = band(0, mid);
  } catch (...) {
    upper_error = std::current_exception();
  }
  other.join();
  if (upper_error) std::rethrow_exception(upper_error);
  if (lower_error) std::rethrow_exception(lower_error);
  if (!*upper) return std::move(*upper);
  if (!*lower) return std::move(*lower);
  Image& out = **upper;
  out.pix.insert(out.pix.end(), (*lower)->pix.begin(), (*lower)->pix.end());
  out.height = height;
  return std::move(out);
}

}  // namespace img
