// Binary PNM (PGM "P5" for grey, PPM "P6" for RGB) of a decoded picture: the
// cheapest way to hand pixels to an encoder program, no compression work on
// either side.
//
// Thread safety: free of shared state.
#ifndef IMG_PNM_ENCODER_H_
#define IMG_PNM_ENCODER_H_

#include <string>

#include "base/error.h"
#include "img/image.h"

namespace img {

// Writes image to path (created or truncated, mode 0666 before the mask).
// Only kGray and kRGB pictures; others are an error, as are write errors.
base::MaybeError WritePNM(const Image& image, const std::string& path);

}  // namespace img

#endif  // IMG_PNM_ENCODER_H_
