#include "img/resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <new>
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

Taps MakeTaps(int src, int dst) {
  Taps t;
  const double scale = static_cast<double>(src) / dst;
  const double stretch = std::max(1.0, scale);
  const double radius = 2 * stretch;
  t.taps = static_cast<int>(std::ceil(2 * radius)) + 1;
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

// Runs fn(begin, end) over [0, n), on two threads when the work is large.
// An exception thrown by fn on either thread is rethrown here once both
// halves are done.
template <typename Fn>
void SplitRows(int n, double work, Fn fn) {
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  if (work < 4e6 || n < 2 || hw < 2) {
    fn(0, n);
    return;
  }
  const int mid = n / 2;
  std::exception_ptr other_error;
  std::thread other;
  try {
    other = std::thread([&] {
      try {
        fn(mid, n);
      } catch (...) {
        other_error = std::current_exception();
      }
    });
  } catch (const std::system_error&) {
    fn(0, n);  // no second thread to be had: do it all here
    return;
  }
  std::exception_ptr own_error;
  try {
    fn(0, mid);
  } catch (...) {
    own_error = std::current_exception();
  }
  other.join();
  if (own_error) std::rethrow_exception(own_error);
  if (other_error) std::rethrow_exception(other_error);
}

// Palette images as RGB or RGBA (RGBA only when an entry is not opaque).
Image ExpandPalette(const Image& src) {
  bool alpha = false;
  for (const auto& e : src.palette) alpha |= e[3] != 255;
  Image out;
  out.width = src.width;
  out.height = src.height;
  out.model = alpha ? PixelModel::kRGBA : PixelModel::kRGB;
  const size_t c = alpha ? 4 : 3;
  out.pix.resize(src.pix.size() * c);
  static constexpr std::array<uint8_t, 4> kBlack = {0, 0, 0, 255};
  for (size_t i = 0; i < src.pix.size(); ++i) {
    const auto& e =
        src.pix[i] < src.palette.size() ? src.palette[src.pix[i]] : kBlack;
    std::memcpy(&out.pix[i * c], e.data(), c);
  }
  return out;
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

Image Resample(const Image& src_in, int width, int height) {
  Image expanded;
  const Image* srcp = &src_in;
  if (src_in.model == PixelModel::kPalette) {
    expanded = ExpandPalette(src_in);
    srcp = &expanded;
  }
  const Image& src = *srcp;
  const int c = src.Channels();
  const bool alpha = HasAlpha(src.model);
  const int sw = src.width, sh = src.height;

  // Horizontal pass into floats (colour premultiplied by alpha), then the
  // vertical pass into bytes.
  const Taps tx = MakeTaps(sw, width), ty = MakeTaps(sh, height);
  std::vector<float> mid(size_t(sh) * width * c);
  SplitRows(sh, double(sh) * width * tx.taps * c, [&](int y0, int y1) {
    std::vector<float> acc(static_cast<size_t>(c));
    for (int y = y0; y < y1; ++y) {
      const uint8_t* row = &src.pix[size_t(y) * sw * c];
      float* out = &mid[size_t(y) * width * c];
      for (int x = 0; x < width; ++x) {
        std::fill(acc.begin(), acc.end(), 0.f);
        const float* w = &tx.weights[size_t(x) * tx.taps];
        for (int k = 0; k < tx.taps; ++k) {
          const int sx = std::clamp(tx.start[x] + k, 0, sw - 1);
          const uint8_t* p = row + size_t(sx) * c;
          const float a = alpha ? p[c - 1] / 255.f : 1.f;
          for (int ch = 0; ch < c; ++ch) {
            const float v = (alpha && ch < c - 1) ? p[ch] * a : p[ch];
            acc[ch] += w[k] * v;
          }
        }
        std::copy(acc.begin(), acc.end(), out + size_t(x) * c);
      }
    }
  });
  Image dst;
  dst.width = width;
  dst.height = height;
  dst.model = src.model;
  dst.pix.resize(size_t(width) * height * c);
  SplitRows(height, double(height) * width * ty.taps * c, [&](int y0, int y1) {
    std::vector<float> acc(size_t(width) * c);
    for (int y = y0; y < y1; ++y) {
      std::fill(acc.begin(), acc.end(), 0.f);
      const float* w = &ty.weights[size_t(y) * ty.taps];
      for (int k = 0; k < ty.taps; ++k) {
        const int sy = std::clamp(ty.start[y] + k, 0, sh - 1);
        const float* row = &mid[size_t(sy) * width * c];
        const float wk = w[k];
        for (size_t i = 0; i < acc.size(); ++i) acc[i] += wk * row[i];
      }
      uint8_t* out = &dst.pix[size_t(y) * width * c];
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
  });
  return dst;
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
  // The rows pass keeps a float row of the target width per source row.
  if (int64_t{src.height} * w > kMaxPixels) {
    return base::Unexpected("resample: " + std::to_string(src.width) + "x" +
                            std::to_string(src.height) + " to " +
                            std::to_string(w) + "x" + std::to_string(h) +
                            " needs an intermediate above the pixel limit");
  }
  try {
    return Resample(src, w, h);
  } catch (const std::bad_alloc&) {
    return base::Unexpected("resample: out of memory");
  } catch (const std::length_error&) {
    return base::Unexpected("resample: out of memory");
  }
}

}  // namespace img
