// The block structure of a GIF, walked without decoding, to tell a whole file
// from one cut short. A codec that hits a full disk may exit 0 and leave a
// file that ends anywhere, also right after a 0x3B byte inside image data,
// so the last byte alone proves nothing.
//
// The walk reads the data front to back, a window at a time, so a file of
// tens of MB needs only a small buffer. It checks structure, not content:
// field values that a decoder would judge (sizes, LZW codes, extension
// contents) are not looked at.
//
// Thread safety: no shared state; a GifReadAt is called only from the
// calling thread.
#ifndef IMG_GIF_STRUCTURE_H_
#define IMG_GIF_STRUCTURE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/error.h"
#include "platform/files.h"

namespace img {

// Reads up to n bytes at offset off into buf and returns how many it read:
// 0 only when off is at or past the end of the data.
using GifReadAt =
    std::function<base::Result<size_t>(uint64_t off, char* buf, size_t n)>;

// Bytes asked of a GifReadAt at a time.
inline constexpr size_t kGifReadWindow = 64 * 1024;

// Whether the data is one whole GIF: the header "GIF87a" or "GIF89a", the
// logical screen descriptor and its global colour table when flagged, then
// blocks up to the trailer: extensions (0x21, a label, sub-blocks up to a
// zero length) and images (0x2C, 9 descriptor bytes, the local colour table
// when flagged, the LZW minimum code size, sub-blocks up to a zero length).
// There must be at least one image, and the trailer 0x3B must be the last
// byte: a codec writes nothing after it, so bytes there mean the output is
// not what the codec meant to write. The error names the position, the
// length and what was expected there. window: bytes read at a time (tests
// use small ones to cross window edges).
base::MaybeError CheckGifStructure(const GifReadAt& read,
                                   size_t window = kGifReadWindow);

// The same over bytes in memory.
base::MaybeError CheckGifStructure(std::string_view bytes);

// A GifReadAt over an open file (read at offsets); the file stays the
// caller's and must outlive the reader. Read errors name path.
GifReadAt GifReadAtFile(const platform::File& file, std::string path);

}  // namespace img

#endif  // IMG_GIF_STRUCTURE_H_
