// PNG encoding of decoded pictures, and resizing any supported image into a
// PNG file.
//
// Thread safety: free of shared state.
#ifndef IMG_PNG_ENCODER_H_
#define IMG_PNG_ENCODER_H_

#include <string>

#include "base/error.h"
#include "img/image.h"

namespace img {

// Standard PNG whose colour type follows the pixel model, default deflate
// level, no ancillary chunks (tRNS only where a palette has alpha).
base::Result<std::string> PNGImageToBytes(const Image& image);

// Decodes input (any supported format), resamples as ResampleMitchell and,
// when output is not empty, writes it there as PNG (mode 0666 before umask).
// On a decode, resample, encode or write error the error is returned; the
// resampled image is then lost to the caller.
base::Result<Image> ResizePNG(const std::string& input,
                              const std::string& output, int width, int height);

}  // namespace img

#endif  // IMG_PNG_ENCODER_H_
