// Whether a file is a whole image of its format. The codec programs can exit
// 0 after a failed write (a full disk) and leave an empty or cut-short file,
// so every output is checked before anyone uses it, by what each format puts
// at its two ends:
//   JPEG  SOI first and EOI last (at least 4 bytes);
//   PNG   the signature first and an empty IEND chunk last (at least 32);
//   GIF   "GIF8" first and the trailer byte 0x3B last (at least 14);
//   WebP  "RIFF", a size, "WEBP", where the size counts everything after its
//         own 8 bytes.
// A GIF cut right after a 0x3B byte inside its image data still ends like a
// whole one; the structure check walks its blocks instead
// (img/gif_structure.h).
//
// Thread safety: no shared state.
#ifndef IMG_WHOLE_FILE_H_
#define IMG_WHOLE_FILE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/files.h"

namespace img {

enum class WholeKind { kJpeg, kPng, kGif, kWebp };

// "JPEG", "PNG", "GIF" or "WebP".
const char* WholeKindName(WholeKind kind);

// The kind of a format name ("jpg", "png", "gif", "webp"); absent for others.
std::optional<WholeKind> WholeKindOf(std::string_view format);

// Whether bytes in memory end as a whole file of kind ends.
bool LooksWhole(WholeKind kind, std::string_view bytes);

// What CheckWholeFile found.
struct WholeFile {
  uint64_t size = 0;  // the file's length
  bool whole = false;
  base::MaybeError why;  // what the GIF block walk found, where it ran
};

// Checks the open file at path: by its ends, or with structure a GIF by its
// block walk (which also checks the ends). An empty file is not whole and is
// not walked. Fails only when the file's status cannot be read; a failed
// read is a file that is not whole.
base::Result<WholeFile> CheckWholeFile(const platform::File& file,
                                       const std::string& path, WholeKind kind,
                                       bool structure);

}  // namespace img

#endif  // IMG_WHOLE_FILE_H_
