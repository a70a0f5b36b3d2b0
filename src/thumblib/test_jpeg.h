// Test and benchmark helpers: JPEG fixtures of any size made in memory, and
// a header read of JPEG bytes.
#ifndef THUMBLIB_TEST_JPEG_H_
#define THUMBLIB_TEST_JPEG_H_

#include <string>
#include <utility>

namespace thumbs_testing {

// A low-detail picture (smooth gradients with a few edges) of the given size
// as baseline JPEG bytes; components is 1 (grey) or 3 (RGB).
std::string EncodeTestJpeg(int width, int height, int components = 3,
                           int quality = 90);

// The frame size of JPEG bytes, or (0, 0) when they cannot be read.
std::pair<int, int> JpegSize(const std::string& bytes);

}  // namespace thumbs_testing

#endif  // THUMBLIB_TEST_JPEG_H_
