#include "img/png_chunks.h"

#include <algorithm>
#include <cstring>

namespace img {

namespace {

uint32_t BigEndian32(std::string_view b) {
  return (uint32_t{static_cast<uint8_t>(b[0])} << 24) |
         (uint32_t{static_cast<uint8_t>(b[1])} << 16) |
         (uint32_t{static_cast<uint8_t>(b[2])} << 8) |
         uint32_t{static_cast<uint8_t>(b[3])};
}

}  // namespace

uint32_t PNGChunk::Length() const {
  return dataLength.size() == 4 ? BigEndian32(dataLength) : 0;
}

base::Result<PNGChunk> ParsePNGChunk(std::string_view bytes) {
  // The framing (length, type, CRC) must fit as well as the data, so nothing
  // past the end of bytes is ever viewed.
  if (bytes.size() < 12) return base::Unexpected("LEN ERROR");
  const uint64_t len = BigEndian32(bytes);
  if (len > bytes.size() || len + 12 > bytes.size()) {
    return base::Unexpected("LEN ERROR");
  }
  PNGChunk c;
  c.dataLength = bytes.substr(0, 4);
  c.typ = bytes.substr(4, 4);
  c.data = bytes.substr(8, len);
  c.crc = bytes.substr(8 + len, 4);
  return c;
}

bool PNGExistColorProfile(std::string_view bytes) {
  uint64_t pos = 8;
  while (bytes.size() >= 1 && pos < bytes.size() - 1) {
    auto chunk = ParsePNGChunk(bytes.substr(pos));
    if (!chunk) return false;
    const std::string_view t = chunk->typ;
    if (t == "sRGB" || t == "gAMA" || t == "iCCP") return true;
    pos += uint64_t{chunk->Length()} + 12;
  }
  return false;
}

base::Result<bool> PNGIsAnimated(const PNGReadAt& read) {
  // After the 8-byte signature, each chunk starts with its length and type.
  uint64_t pos = 8;
  char head[8];
  for (;;) {
    size_t got = 0;
    while (got < sizeof head) {
      auto n = read(pos + got, head + got, sizeof head - got);
      if (!n) return base::Unexpected(n.error());
      if (*n == 0) return false;  // the data ends before any IDAT
      got += *n;
    }
    const std::string_view typ(head + 4, 4);
    if (typ == "acTL") return true;
    if (typ == "IDAT" || typ == "IEND") return false;
    pos += uint64_t{BigEndian32(std::string_view(head, 4))} + 12;
  }
}

bool PNGIsAnimated(std::string_view bytes) {
  auto r = PNGIsAnimated(
      [bytes](uint64_t off, char* buf, size_t n) -> base::Result<size_t> {
        if (off >= bytes.size()) return size_t{0};
        const size_t k = std::min<uint64_t>(n, bytes.size() - off);
        std::memcpy(buf, bytes.data() + off, k);
        return k;
      });
  return r && *r;
}

}  // namespace img
