#include "img/png_chunks.h"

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

}  // namespace img
