// Format detection from leading bytes, and the few raster helpers the
// service performs itself: decoding JPEG, PNG and GIF (first frame), reading
// image headers, Mitchell–Netravali resampling and PNG encoding.
//
// Thread safety: every function here is free of shared state and may be
// called from any number of threads at once. ResampleMitchell may itself use
// a second thread for large images.
#ifndef IMG_FORMAT_H_
#define IMG_FORMAT_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace img {

enum class PixelModel { kGray, kGrayAlpha, kPalette, kRGB, kRGBA };

// A decoded picture. Rows run top to bottom, 8 bits per sample, Channels()
// bytes per pixel (one index byte for kPalette).
struct Image {
  int width = 0, height = 0;
  PixelModel model = PixelModel::kRGB;
  std::vector<uint8_t> pix;
  std::vector<std::array<uint8_t, 4>> palette;  // RGBA entries, kPalette only
  int Channels() const;
};

// Bytes per pixel of a pixel model.
int ChannelsOf(PixelModel model);

// Decoders refuse pictures with more pixels than this, before allocating.
inline constexpr int64_t kMaxPixels = int64_t{1} << 28;

// "jpg", "bmp", "png", "gif" from the leading bytes, or "" when none match
// (or there are too few bytes). Never fails.
std::string DetectBytesFormat(std::string_view data);

// Detection on the first 4 bytes of a file, read positionally. A file shorter
// than 4 bytes yields "" without error; an open failure is logged at warning
// level and returned.
base::Result<std::string> DetectFileFormat(const std::string& path);

// Decodes a whole JPEG, PNG or GIF (its first frame, placed on the logical
// screen) chosen by the data's signature. Truncated or oversized images are
// errors.
base::Result<Image> openImage(const std::string& path);
base::Result<Image> DecodeImageBytes(std::string_view data);

// Header facts of an image. format is the decoder's name: "jpeg", "png" or
// "gif".
struct DecodeConfig {
  int width = 0, height = 0;
  PixelModel model = PixelModel::kRGB;
  std::string format;
};

// Reads only the header; the cost does not depend on the pixel count.
base::Result<DecodeConfig> readDecodeConfig(const std::string& path);
base::Result<DecodeConfig> readDecodeConfigBytes(std::string_view data);

struct Dimensions {
  int width = 0, height = 0;
};

// Dimensions after a full decode (use readDecodeConfig for the cheap way).
base::Result<Dimensions> GetDimensions(const std::string& path);

// Resamples to exactly width x height with the Mitchell–Netravali cubic
// (B = C = 1/3), separably, support of 4 source pixels widened by the
// reduction factor when shrinking; colour is weighted by alpha. A 0 width or
// height is derived from the other axis keeping the aspect ratio (source size
// divided by the other axis's scale, +0.7, truncated, at least 1); both 0 or
// the same size give the image unchanged. Resampled palette images are RGB,
// or RGBA when an entry is not opaque; other models keep theirs. Large
// images are split between two threads. An invalid source (pixel buffer not
// matching its size, palette image without palette) or a target above
// kMaxPixels gives an empty (0x0) image.
Image ResampleMitchell(const Image& src, int width, int height);

// Decodes input (any supported format), resamples as ResampleMitchell and,
// when output is not empty, writes it there as PNG (mode 0666 before umask).
// On an encode or write error the error is returned; the resampled image is
// then lost to the caller.
base::Result<Image> ResizePNG(const std::string& input,
                              const std::string& output, int width, int height);

// Standard PNG whose colour type follows the pixel model, default deflate
// level, no ancillary chunks (tRNS only where a palette has alpha).
base::Result<std::string> PNGImageToBytes(const Image& image);

}  // namespace img

#endif  // IMG_FORMAT_H_
