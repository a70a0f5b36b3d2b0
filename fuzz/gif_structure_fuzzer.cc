// Walks the GIF block structure of arbitrary bytes twice: over the buffer,
// and through reads of a few bytes at a time into a small window. Both must
// give the same verdict and text, agree with a plain walk over the whole
// buffer, and read each byte once, in order, never past the end once seen.
// A file taken as whole must end with the trailer, and neither it cut by
// one byte nor with one byte more may be taken as whole.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "img/gif_structure.h"

namespace {

// The structure walk done the obvious way, over the whole buffer at once.
bool PlainWalk(std::string_view b) {
  auto u = [&](size_t i) { return static_cast<uint8_t>(b[i]); };
  auto table = [](uint8_t flags) -> size_t {
    return (flags & 0x80) ? size_t{3} << ((flags & 7) + 1) : 0;
  };
  // Skips sub-blocks from p; false when the data ends first.
  auto sub_blocks = [&](size_t& p) {
    for (;;) {
      if (p >= b.size()) return false;
      const size_t n = u(p++);
      if (n == 0) return true;
      p += n;
    }
  };
  if (b.size() < 13) return false;
  if (b.substr(0, 6) != "GIF87a" && b.substr(0, 6) != "GIF89a") return false;
  size_t p = 13 + table(u(10));
  int images = 0;
  for (;;) {
    if (p >= b.size()) return false;
    switch (u(p)) {
      case 0x21:
        p += 2;
        if (!sub_blocks(p)) return false;
        break;
      case 0x2C: {
        if (p + 10 > b.size()) return false;
        p += 10 + table(u(p + 9)) + 1;
        if (!sub_blocks(p)) return false;
        ++images;
        break;
      }
      case 0x3B:
        return images > 0 && p + 1 == b.size();
      default:
        return false;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const base::MaybeError whole = img::CheckGifStructure(bytes);

  const size_t window = 1 + size % 61;
  const size_t most = 1 + size % 5;
  uint64_t next = 0;
  int empty_reads = 0;
  const base::MaybeError small = img::CheckGifStructure(
      [&](uint64_t off, char* buf, size_t n) -> base::Result<size_t> {
        if (off != next || n != window || off > size) __builtin_trap();
        if (off == size) {
          if (++empty_reads > 1) __builtin_trap();
          return 0;
        }
        const size_t k = std::min({n, most, size_t(size - off)});
        std::memcpy(buf, data + off, k);
        next += k;
        return k;
      },
      window);
  if (whole.has_value() != small.has_value()) __builtin_trap();
  if (whole && whole->text() != small->text()) __builtin_trap();

  if (PlainWalk(bytes) != !whole) __builtin_trap();
  if (!whole) {
    if (size < 26 || bytes.back() != ';') __builtin_trap();
    if (!img::CheckGifStructure(bytes.substr(0, size - 1))) __builtin_trap();
    if (!img::CheckGifStructure(std::string(bytes) + ';')) __builtin_trap();
  }
  return 0;
}
