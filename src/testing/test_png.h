// Reading PNG files in tests: what chunks a file holds, in file order.
#ifndef TESTING_TEST_PNG_H_
#define TESTING_TEST_PNG_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "img/png_chunks.h"

namespace testing_util {

// The chunk types of a PNG in file order, IDAT included; the walk stops at
// the first chunk that does not parse.
inline std::vector<std::string> PngChunkTypes(std::string_view png) {
  std::vector<std::string> types;
  uint64_t pos = 8;
  while (pos < png.size()) {
    auto c = img::ParsePNGChunk(png.substr(pos));
    if (!c) break;
    types.push_back(c->TypeName());
    pos += uint64_t{c->Length()} + 12;
  }
  return types;
}

}  // namespace testing_util

#endif  // TESTING_TEST_PNG_H_
