#include "web/base64.h"

#include <array>
#include <cstdint>

namespace web {
namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr int8_t kInvalid = -1;
constexpr int8_t kPad = -2;

constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = i;
  table['='] = kPad;
  return table;
}
constexpr std::array<int8_t, 256> kDecode = MakeDecodeTable();

base::Error IllegalAt(size_t pos) {
  return base::Error("illegal base64 data at input byte " +
                     std::to_string(pos));
}

}  // namespace

void Base64Append(std::string_view data, std::string* out) {
  const size_t start = out->size();
  out->resize(start + (data.size() + 2) / 3 * 4);
  char* p = out->data() + start;
  const auto* in = reinterpret_cast<const uint8_t*>(data.data());
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    *p++ = kAlphabet[v >> 18];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = kAlphabet[(v >> 6) & 63];
    *p++ = kAlphabet[v & 63];
  }
  const size_t rest = data.size() - i;
  if (rest == 1) {
    const uint32_t v = in[i] << 16;
    *p++ = kAlphabet[v >> 18];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = '=';
    *p++ = '=';
  } else if (rest == 2) {
    const uint32_t v = (in[i] << 16) | (in[i + 1] << 8);
    *p++ = kAlphabet[v >> 18];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = kAlphabet[(v >> 6) & 63];
    *p++ = '=';
  }
}

std::string Base64Encode(std::string_view data) {
  std::string out;
  Base64Append(data, &out);
  return out;
}

base::Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  size_t i = 0;
  for (; i + 4 <= text.size(); i += 4) {
    int8_t v[4];
    for (int k = 0; k < 4; ++k) {
      v[k] = kDecode[static_cast<uint8_t>(text[i + k])];
      if (v[k] == kInvalid) return base::Unexpected(IllegalAt(i + k));
    }
    // Padding may only fill the last one or two places of a block.
    if (v[0] == kPad) return base::Unexpected(IllegalAt(i));
    if (v[1] == kPad) return base::Unexpected(IllegalAt(i + 1));
    if (v[2] == kPad && v[3] != kPad) return base::Unexpected(IllegalAt(i + 3));
    const uint32_t bits = (v[0] << 18) | (v[1] << 12) |
                          ((v[2] == kPad ? 0 : v[2]) << 6) |
                          (v[3] == kPad ? 0 : v[3]);
    out.push_back(static_cast<char>(bits >> 16));
    if (v[2] != kPad) out.push_back(static_cast<char>((bits >> 8) & 0xff));
    if (v[3] != kPad) out.push_back(static_cast<char>(bits & 0xff));
  }
  if (i != text.size()) return base::Unexpected(IllegalAt(i));
  return out;
}

}  // namespace web
