// Resampling of a PNG file while it is decoded, one row at a time: the
// whole picture is never held, only the rows the filter still needs.
//
// Thread safety: no shared state; may be called from any thread.
#ifndef IMG_PNG_RESAMPLE_H_
#define IMG_PNG_RESAMPLE_H_

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "img/image.h"

namespace img {

// The size to resample a width x height picture to, or nullopt to leave it
// as it is.
using TargetSize =
    std::function<std::optional<std::pair<int, int>>(int width, int height)>;

// The PNG file at path, resampled with the Mitchell-Netravali filter to the
// size target gives for its header's dimensions, as decoded rows arrive. The
// result is the same, bit for bit, as ResampleMitchell of openImage(path) to
// that size, and so are the errors of damaged, truncated or oversized files
// (the decoders' pixel limit applies).
//
// nullopt when the rows cannot be streamed or need no resampling: the file
// does not start like a PNG, it is interlaced, or target gives nullopt. The
// caller then decodes the whole picture.
std::optional<base::Result<Image>> ResamplePngRows(const std::string& path,
                                                   const TargetSize& target);

}  // namespace img

#endif  // IMG_PNG_RESAMPLE_H_
