/*
 * Moves every stored pixel to the place where it is shown: the arguments are checked, an output
 * with as many pixels is allocated, and one loop copies each pixel to a destination computed from
 * its position.
 */
#include "img/orientation.h"

#include <cstring>
#include <string>

#include "img/decoder_util.h"

namespace img {

base::Result<Image> ApplyOrientation(const Image& image, int orientation) {
  if (orientation < 1 || orientation > 8) {
    return base::Unexpected("orientation " + std::to_string(orientation) +
                            " is not one of 1..8");
  }
  if (!IsValidImage(image)) {
    return base::Unexpected(std::string("orientation: invalid picture"));
  }
  const size_t w = static_cast<size_t>(image.width);
  const size_t h = static_cast<size_t>(image.height);
  // The pixel count w * h is the same whether or not the sides are swapped, so one buffer size
  // serves both.
  const bool swap = orientation >= 5;
  Image out;
  out.width = swap ? image.height : image.width;
  out.height = swap ? image.width : image.height;
  out.model = image.model;
  out.palette = image.palette;
  const size_t c = static_cast<size_t>(image.Channels());
  if (!internal::TryResize(out.pix, w * h * c)) {
    return base::Unexpected(std::string("orientation: out of memory"));
  }
  // Rows of the output are ow pixels apart, which differs from w once the sides are swapped.
  const size_t ow = static_cast<size_t>(out.width);
  const uint8_t* src = image.pix.data();
  uint8_t* dst = out.pix.data();
  for (size_t y = 0; y < h; ++y) {
    for (size_t x = 0; x < w; ++x) {
      // Where the stored pixel (x, y) is shown.
      size_t dx = x, dy = y;
      switch (orientation) {
        case 2:
          dx = w - 1 - x;
          break;
        case 3:
          dx = w - 1 - x;
          dy = h - 1 - y;
          break;
        case 4:
          dy = h - 1 - y;
          break;
        case 5:
          dx = y;
          dy = x;
          break;
        // In a 3x2 picture stored (0, 0) goes to column 2 - 1 - 0 = 1 of row 0: the left column
        // becomes the top row, read from the bottom up.
        case 6:
          dx = h - 1 - y;
          dy = x;
          break;
        case 7:
          dx = h - 1 - y;
          dy = w - 1 - x;
          break;
        case 8:
          dx = y;
          dy = w - 1 - x;
          break;
        default:
          break;
      }
      std::memcpy(dst + (dy * ow + dx) * c, src + (y * w + x) * c, c);
    }
  }
  return out;
}

}  // namespace img
