// The PNG chunk scan: tells whether a PNG carries colour-management chunks
// ("sRGB", "gAMA", "iCCP"). Nothing is decoded, verified or changed.
//
// Thread safety: pure functions over caller-owned bytes.
#ifndef IMG_PNG_CHUNKS_H_
#define IMG_PNG_CHUNKS_H_

#include <cstdint>
#include <functional>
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

// Reads up to n bytes at offset off into buf and returns how many it read:
// 0 only when off is at or past the end of the data.
using PNGReadAt =
    std::function<base::Result<size_t>(uint64_t off, char* buf, size_t n)>;

// True when an "acTL" chunk (the animation control of an animated PNG) comes
// before the first "IDAT": a viewer that knows animated PNGs shows frames,
// one that does not shows the default image only. An "acTL" after "IDAT"
// does not make a file animated. Only chunk headers are read (the data is
// skipped), so a large file costs a few small reads. A file that ends or
// breaks before any "IDAT" is not animated: the codec reports what is
// wrong with it. Fails only when read fails.
base::Result<bool> PNGIsAnimated(const PNGReadAt& read);

// The same over bytes in memory.
bool PNGIsAnimated(std::string_view bytes);

}  // namespace img

#endif  // IMG_PNG_CHUNKS_H_
