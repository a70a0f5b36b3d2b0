// Thumbnails of the managed images, as decoded pictures.
//
// Three sources, chosen by format and tried in a fixed order: the JPEG
// thumbnail stored in a JPEG's EXIF block, the thumbnail library (JPEG), and
// resampling of the fully decoded picture (PNG and GIF). Images above the
// pixel limit get none; the limit is checked from the header alone.
//
// Thread safety: no shared state; every function may be called from any
// thread.
#ifndef IMG_THUMBNAIL_H_
#define IMG_THUMBNAIL_H_

#include <cstdint>
#include <string>

#include "base/error.h"
#include "img/image.h"

namespace img {

// Both the library and the resampling path fit the picture into this square.
inline constexpr int kThumbnailEdge = 120;
// JPEG quality of the library's thumbnails.
inline constexpr int kThumbnailQuality = 75;
// The budget the pixel limit is derived from.
inline constexpr int64_t maxThumbnailMemorySize = 209715200;
// Pictures with more pixels than this (width x height) get no thumbnail.
inline constexpr int64_t kThumbnailPixelLimit = maxThumbnailMemorySize / 8;

// "image should not produce thumbnail": the picture is above the pixel limit.
const base::Error& ErrNoThumbnail();

// The thumbnail of the image file at path. Header errors (missing file,
// unknown format such as BMP) and ErrNoThumbnail come first; PNG and GIF are
// resampled; a JPEG gets its EXIF thumbnail, else the library's (whose error
// is then the result). An animated PNG or GIF gives a still: the PNG's
// default image (the one a viewer without animation shows, as a rule the
// first frame) or the GIF's first frame. A preview of a picture changes
// nothing, so an animation is not refused here as it is for compression.
base::Result<Image> MakeThumbnail(const std::string& path);

// The JPEG thumbnail stored in the file's EXIF block, decoded as stored
// (neither resized nor rotated).
base::Result<Image> ThumbnailByExif(const std::string& path);

// A thumbnail fitted into kThumbnailEdge square by the thumbnail library,
// decoded.
base::Result<Image> ThumbnailByEpeg(const std::string& path);

// The fully decoded picture (a GIF's first frame) fitted into the
// kThumbnailEdge square with the Mitchell-Netravali filter; a picture that
// already fits is returned unchanged. A non-interlaced PNG is resampled as
// its rows are decoded, with the same result and errors. A decode failure
// prints "decode failed" to standard output and returns the decoder's error.
base::Result<Image> ThumbnailByResize(const std::string& path);

}  // namespace img

#endif  // IMG_THUMBNAIL_H_
