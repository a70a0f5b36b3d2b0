// JPEG fixtures of any size made in memory with libjpeg, so that tests and
// benchmarks need no large files, and a header read of JPEG bytes.
#ifndef TESTING_TEST_JPEG_H_
#define TESTING_TEST_JPEG_H_

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace testing_util {

// The samples of one pixel in component order: grey uses [0], RGB [0..2],
// CMYK [0..3].
using Samples = std::array<uint8_t, 4>;
using PixelPattern = std::function<Samples(int x, int y)>;

// A JPEG of the given size whose pixels come from `pattern`; components is 1
// (grey), 3 (RGB) or 4 (CMYK).
std::string EncodeJpeg(int width, int height, int components,
                       const PixelPattern& pattern, int quality = 90,
                       bool progressive = false);

// A low-detail picture (smooth gradients with a few edges) of the given size
// as baseline JPEG bytes; components is 1 (grey) or 3 (RGB).
std::string EncodeTestJpeg(int width, int height, int components = 3,
                           int quality = 90);

// The frame size of JPEG bytes, or (0, 0) when they cannot be read.
std::pair<int, int> JpegSize(std::string_view bytes);

}  // namespace testing_util

#endif  // TESTING_TEST_JPEG_H_
