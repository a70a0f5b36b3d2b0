/*
 * Derives bytes per pixel from the pixel model and checks a picture against it; ChannelsOf is the
 * one table behind Image::Channels and, through it, IsValidImage.
 */
#include "img/image.h"

namespace img {

int ChannelsOf(PixelModel model) {
  switch (model) {
    case PixelModel::kGray:
      return 1;
    case PixelModel::kGrayAlpha:
      return 2;
    case PixelModel::kPalette:
      return 1;
    case PixelModel::kRGB:
      return 3;
    case PixelModel::kRGBA:
      return 4;
  }
  return 0;
}

int Image::Channels() const { return ChannelsOf(model); }

bool HasAlpha(PixelModel model) {
  return model == PixelModel::kGrayAlpha || model == PixelModel::kRGBA;
}

bool IsValidImage(const Image& image) {
  if (image.width <= 0 || image.height <= 0) return false;
  // Both sides are positive ints below 2^31 and there are at most 4 channels, so the product stays
  // below 2^64.
  const uint64_t need = uint64_t(image.width) * uint64_t(image.height) *
                        uint64_t(image.Channels());
  if (image.pix.size() != need) return false;
  if (image.model == PixelModel::kPalette) {
    if (image.palette.empty() || image.palette.size() > 256) return false;
  }
  return true;
}

}  // namespace img
