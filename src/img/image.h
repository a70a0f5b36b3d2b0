// The decoded picture every raster helper works on, and the facts a header
// gives about one.
//
// Thread safety: plain values; the functions are free of shared state.
#ifndef IMG_IMAGE_H_
#define IMG_IMAGE_H_

#include <array>
#include <cstdint>
#include <string>
#include <vector>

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

// Whether the model carries an alpha sample (a palette's alpha is in its
// entries, so kPalette does not).
bool HasAlpha(PixelModel model);

// A picture with pixels whose buffer matches its size, and a palette of 1 to
// 256 entries when it is a palette image.
bool IsValidImage(const Image& image);

// Decoders and the resampler refuse pictures with more pixels than this,
// before allocating.
inline constexpr int64_t kMaxPixels = int64_t{1} << 28;

// Header facts of an image. format is the decoder's name: "jpeg", "png" or
// "gif".
struct DecodeConfig {
  int width = 0, height = 0;
  PixelModel model = PixelModel::kRGB;
  std::string format;
};

}  // namespace img

#endif  // IMG_IMAGE_H_
