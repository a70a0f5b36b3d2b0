// Small fixtures shared by the image-format tests.
#ifndef IMG_IMAGE_TEST_UTIL_H_
#define IMG_IMAGE_TEST_UTIL_H_

#include <cstdint>
#include <string>
#include <vector>

#include "img/image.h"
#include "testing/test_util.h"

namespace img {

inline std::string Fixture(const std::string& name) {
  return testing_util::TestDataPath("formats/" + name);
}

// A w x h picture whose every pixel is px.
inline Image Solid(int w, int h, PixelModel model, std::vector<uint8_t> px) {
  Image im;
  im.width = w;
  im.height = h;
  im.model = model;
  for (int i = 0; i < w * h; ++i)
    im.pix.insert(im.pix.end(), px.begin(), px.end());
  return im;
}

}  // namespace img

#endif  // IMG_IMAGE_TEST_UTIL_H_
