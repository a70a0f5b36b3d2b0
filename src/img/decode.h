// Decoding JPEG, PNG and GIF chosen by the data's signature, and reading
// their headers.
//
// Thread safety: free of shared state.
#ifndef IMG_DECODE_H_
#define IMG_DECODE_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "img/image.h"

namespace img {

// Decodes a whole JPEG, PNG or GIF (its first frame, placed on the logical
// screen) chosen by the data's signature. Truncated or oversized images are
// errors.
base::Result<Image> openImage(const std::string& path);
base::Result<Image> DecodeImageBytes(std::string_view data);

// Reads only the header; the cost does not depend on the pixel count.
base::Result<DecodeConfig> readDecodeConfig(const std::string& path);
base::Result<DecodeConfig> ReadDecodeConfigBytes(std::string_view data);

struct Dimensions {
  int width = 0, height = 0;
};

// Dimensions after a full decode (use readDecodeConfig for the cheap way).
base::Result<Dimensions> GetDimensions(const std::string& path);

}  // namespace img

#endif  // IMG_DECODE_H_
