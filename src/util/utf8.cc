#include "util/utf8.h"

#include <cstdint>

namespace util {
namespace {

// The length of the valid UTF-8 sequence at s[i], or 0 when the bytes there
// do not form one. Second-byte ranges exclude overlong forms, surrogates and
// values above U+10FFFF.
size_t ValidSequenceAt(std::string_view s, size_t i) {
  auto byte = [&](size_t k) -> int {
    return k < s.size() ? static_cast<uint8_t>(s[k]) : -1;
  };
  auto cont = [](int b) { return b >= 0x80 && b <= 0xBF; };
  const int b0 = byte(i);
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(byte(i + 1)) ? 2 : 0;
  int lo = 0x80, hi = 0xBF, len = 0;
  if (b0 == 0xE0) {
    lo = 0xA0, len = 3;
  } else if (b0 == 0xED) {
    hi = 0x9F, len = 3;
  } else if (b0 >= 0xE1 && b0 <= 0xEF) {
    len = 3;
  } else if (b0 == 0xF0) {
    lo = 0x90, len = 4;
  } else if (b0 == 0xF4) {
    hi = 0x8F, len = 4;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    len = 4;
  } else {
    return 0;
  }
  const int b1 = byte(i + 1);
  if (b1 < lo || b1 > hi) return 0;
  for (int k = 2; k < len; ++k) {
    if (!cont(byte(i + k))) return 0;
  }
  return static_cast<size_t>(len);
}

}  // namespace

std::string MakeUtf8Valid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const size_t n = ValidSequenceAt(s, i);
    if (n == 0) {
      out.push_back('?');
      ++i;
    } else if (s.compare(i, n, "\xEF\xBF\xBD") == 0) {
      out.push_back('?');
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace util
