#include "web/log_text.h"

#include <algorithm>
#include <cstdint>

namespace web {
namespace {

// The length of the valid UTF-8 sequence at the start of `s` (at least one
// byte available), or 0 when it is not one: overlong forms, surrogates and
// code points past U+10FFFF are invalid.
size_t Utf8Length(std::string_view s, uint32_t* code_point) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  size_t n;
  uint32_t cp;
  uint32_t min;
  if (b0 < 0x80) {
    *code_point = b0;
    return 1;
  } else if ((b0 & 0xe0) == 0xc0) {
    n = 2, cp = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    n = 3, cp = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  *code_point = cp;
  return n;
}

void AppendEscaped(std::string_view bytes, std::string* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    *out += "\\x";
    *out += kHex[c >> 4];
    *out += kHex[c & 15];
  }
}

}  // namespace

std::string LogText(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) {
    bool plain = true;
    for (char c : text) plain &= c >= 0x20 && c < 0x7f && c != '\\';
    if (plain) return std::string(text);
  }
  std::string out;
  out.reserve(std::min(text.size(), max_bytes) + 24);
  size_t i = 0;
  while (i < text.size()) {
    std::string piece;
    uint32_t cp = 0;
    size_t n = Utf8Length(text.substr(i), &cp);
    if (n == 0) {
      n = 1;
      AppendEscaped(text.substr(i, 1), &piece);
    } else if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f)) {
      AppendEscaped(text.substr(i, n), &piece);
    } else if (cp == '\\') {
      piece = "\\\\";
    } else {
      piece.assign(text.substr(i, n));
    }
    if (out.size() + piece.size() > max_bytes) break;
    out += piece;
    i += n;
  }
  if (i < text.size()) {
    out += "...(+" + std::to_string(text.size() - i) + " bytes)";
  }
  return out;
}

}  // namespace web
