// The PNG chunk scan: tells whether a PNG carries colour-management chunks
// ("sRGB", "gAMA", "iCCP"), and carries a source's colour chunks over into
// another PNG of the same picture (a quantiser strips them without converting
// the pixels, so without them the colours shift).
//
// Thread safety: pure functions over caller-owned bytes.
#ifndef IMG_PNG_CHUNKS_H_
#define IMG_PNG_CHUNKS_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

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

// The whole chunks (length, type, data, CRC) that say how the pixels' colours
// are meant: "iCCP", "sRGB", "gAMA", "cHRM" and "cICP", in the source's order,
// taken only from where they count (after IHDR, before the first PLTE or
// IDAT). A chunk whose CRC does not match its bytes is left out. Each comes
// back with its CRC written afresh. Empty for anything that is not a PNG.
std::vector<std::string> PNGColorChunks(std::string_view png);

// The ICC profile of a PNG's iCCP chunk (where PNGColorChunks takes it
// from), inflated. Empty when there is none. A chunk whose data does not
// inflate (or inflates to more than 64 MB) is an error naming why.
base::Result<std::string> PNGICCProfile(std::string_view png);

// png with its own colour chunks (the types above) removed and colorChunks
// put right after IHDR, so they come before PLTE and IDAT as they must. The
// other chunks keep their bytes and order. "not a PNG" when png does not
// start with the signature and an IHDR chunk, "LEN ERROR" when a chunk runs
// past the end.
base::Result<std::string> PNGWithColorChunks(
    std::string_view png, const std::vector<std::string>& colorChunks);

// The CRC-32 of a chunk, over its type and data.
uint32_t PNGChunkCRC(std::string_view type, std::string_view data);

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

// The bytes of a PNG from its start up to its first "IDAT", "PLTE" or
// "IEND" chunk (or to where it ends or breaks off): all the colour chunks
// that count, for PNGColorChunks and PNGICCProfile, without reading the
// image data. A chunk that would take the head past limit bytes ends it
// before that chunk. Fails only when read fails.
base::Result<std::string> PNGHead(const PNGReadAt& read, uint64_t limit);

}  // namespace img

#endif  // IMG_PNG_CHUNKS_H_
