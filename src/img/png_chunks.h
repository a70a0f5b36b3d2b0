// The PNG chunk scan: tells whether a PNG carries colour-management chunks
// ("sRGB", "gAMA", "iCCP"). Nothing is decoded, verified or changed.
//
// Thread safety: pure functions over caller-owned bytes.
#ifndef IMG_PNG_CHUNKS_H_
#define IMG_PNG_CHUNKS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace img {

// One chunk as views into the scanned bytes.
struct PNGChunk {
  std::string_view dataLength;  // the 4-byte length field
  std::string_view data;
  std::string_view crc;
  std::string_view typ;

  uint32_t Length() const;
  std::string TypeName() const { return std::string(typ); }
};

// Parses the chunk at the start of bytes (its length field). "LEN ERROR" when
// the chunk does not fit in bytes.
base::Result<PNGChunk> ParsePNGChunk(std::string_view bytes);

// True when a colour-profile chunk appears anywhere after the 8-byte
// signature (which is not checked). Never fails.
bool PNGExistColorProfile(std::string_view bytes);

}  // namespace img

#endif  // IMG_PNG_CHUNKS_H_
