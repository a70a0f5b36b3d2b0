// The PNG decoder behind DecodeImageBytes and readDecodeConfig.
//
// Thread safety: free of shared state.
#ifndef IMG_PNG_DECODER_H_
#define IMG_PNG_DECODER_H_

#include <cstdio>
#include <string_view>

#include "base/error.h"
#include "img/image.h"

namespace img {

// The whole picture; damaged, truncated or oversized data are errors.
base::Result<Image> DecodePng(std::string_view data);

// Header facts from data, or from an open file read from its current
// position. The cost does not depend on the pixel count.
base::Result<DecodeConfig> ReadPngConfig(std::string_view data);
base::Result<DecodeConfig> ReadPngConfigFile(std::FILE* file);

}  // namespace img

#endif  // IMG_PNG_DECODER_H_
