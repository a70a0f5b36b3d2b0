#include "testing/test_gif.h"

#include <algorithm>
#include <stdexcept>

namespace testing_util {

std::string WholeGifOfSize(size_t n) {
  // Header, logical screen (1x1, no colour table), image descriptor (1x1 at
  // 0,0, no colour table), LZW minimum code size 2.
  static const std::string kHead(
      "GIF89a\x01\x00\x01\x00\x00\x00\x00"
      "\x2C\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02",
      24);
  // The data's terminating zero length, then the trailer.
  static const std::string kTail("\x00\x3B", 2);
  const size_t fixed = kHead.size() + kTail.size();
  if (n < fixed || n == fixed + 1) {
    throw std::invalid_argument("no whole GIF of " + std::to_string(n) +
                                " bytes");
  }
  std::string gif = kHead;
  // Sub-blocks of 1 to 255 filler bytes, each after its length byte; none
  // may leave a single byte over.
  for (size_t left = n - fixed; left > 0;) {
    size_t take = std::min<size_t>(left, 256);
    if (left - take == 1) --take;
    gif += static_cast<char>(take - 1);
    gif.append(take - 1, '\x01');
    left -= take;
  }
  return gif + kTail;
}

}  // namespace testing_util
