// The JPEG decoder behind DecodeImageBytes and readDecodeConfig.
//
// Thread safety: free of shared state.
#ifndef IMG_JPEG_DECODER_H_
#define IMG_JPEG_DECODER_H_

#include <cstdio>
#include <string_view>

#include "base/error.h"
#include "img/image.h"

namespace img {

// The whole picture; damaged, truncated or oversized data are errors.
base::Result<Image> DecodeJpeg(std::string_view data);

// Header facts from data, or from an open file read from its current
// position. The cost does not depend on the pixel count.
base::Result<DecodeConfig> ReadJpegConfig(std::string_view data);
base::Result<DecodeConfig> ReadJpegConfigFile(std::FILE* file);

}  // namespace img

#endif  // IMG_JPEG_DECODER_H_
