// Puts an ICC profile and an EXIF block into a still WebP as its encoder
// wrote it, the way the WebP container keeps metadata: a VP8X header chunk
// whose flags announce them, "ICCP" before the image data and "EXIF" after
// it. The encoder programs need not know about metadata, and this works the
// same wherever the service runs.
//
// Thread safety: pure functions over caller-owned bytes.
#ifndef IMG_WEBP_MUX_H_
#define IMG_WEBP_MUX_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace img {

// The canvas of a WebP and what its header says it carries.
struct WebPFeatures {
  int width = 0, height = 0;
  bool has_vp8x = false;
  bool alpha = false, icc = false, exif = false, xmp = false, animation = false;
};

// Reads the canvas size (from VP8X, or from the VP8/VP8L bitstream header)
// and the VP8X flags. "not a WebP ..." for anything else.
base::Result<WebPFeatures> ReadWebPFeatures(std::string_view webp);

// webp with icc as its "ICCP" chunk and exif (a TIFF block, "II*\0" or
// "MM\0*" first) as its "EXIF" chunk; an empty one adds nothing, and webp
// comes back unchanged when both are empty. Chunks of those kinds already in
// webp are replaced. A simple WebP ("VP8 " or "VP8L" alone) gets a VP8X
// chunk with its canvas size, and the alpha flag when its lossless stream
// says it uses alpha; an extended one keeps its VP8X canvas and flags, with
// the ICC and EXIF flags set. Every other chunk keeps its bytes and order.
// Errors: not a RIFF WebP, a chunk running past the end, no image chunk, a
// result over the 4 GB the RIFF size can count.
base::Result<std::string> WebPWithMetadata(std::string_view webp,
                                           std::string_view icc,
                                           std::string_view exif);

}  // namespace img

#endif  // IMG_WEBP_MUX_H_
