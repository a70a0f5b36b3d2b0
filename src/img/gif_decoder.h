// The GIF decoder behind DecodeImageBytes and readDecodeConfig.
//
// Thread safety: free of shared state.
#ifndef IMG_GIF_DECODER_H_
#define IMG_GIF_DECODER_H_

#include <cstdio>
#include <string_view>

#include "base/error.h"
#include "img/image.h"

namespace img {

// The first frame placed on the logical screen (the rest of the screen
// transparent); damaged, truncated or oversized data are errors.
base::Result<Image> DecodeGif(std::string_view data);

// Header facts from data, or from an open file read from its current
// position. The cost does not depend on the pixel count.
base::Result<DecodeConfig> ReadGifConfig(std::string_view data);
base::Result<DecodeConfig> ReadGifConfigFile(std::FILE* file);

}  // namespace img

#endif  // IMG_GIF_DECODER_H_
