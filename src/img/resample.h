// Mitchell–Netravali resampling of decoded pictures.
//
// Thread safety: free of shared state; ResampleMitchell may itself use a
// second thread for large images.
#ifndef IMG_RESAMPLE_H_
#define IMG_RESAMPLE_H_

#include "base/error.h"
#include "img/image.h"

namespace img {

// Resamples to exactly width x height with the Mitchell–Netravali cubic
// (B = C = 1/3), separably (rows first, then columns), support of 4 source
// pixels widened by the reduction factor when shrinking; colour is weighted
// by alpha. A 0 (or negative) width or height is derived from the other axis
// keeping the aspect ratio (source size divided by the other axis's scale,
// +0.7, truncated, at least 1); both 0 or the same size give the image
// unchanged. Resampled palette images are RGB, or RGBA when an entry is not
// opaque; other models keep theirs. Large images are split between two
// threads.
//
// Errors: an invalid source (see IsValidImage), a target (given or derived)
// or an intermediate (source height x target width) above kMaxPixels, both
// refused before allocating, and memory exhaustion in either thread.
base::Result<Image> ResampleMitchell(const Image& src, int width, int height);

}  // namespace img

#endif  // IMG_RESAMPLE_H_
