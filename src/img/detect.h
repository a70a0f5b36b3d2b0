// Image format detection from the leading bytes of data or of a file.
//
// Thread safety: free of shared state.
#ifndef IMG_DETECT_H_
#define IMG_DETECT_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace img {

// "jpg", "bmp", "png", "gif" from the leading bytes, or "" when none match
// (or there are too few bytes). Never fails.
std::string DetectBytesFormat(std::string_view data);

// Detection on the first 4 bytes of a file, read positionally. A file shorter
// than 4 bytes yields "" without error; an open failure is logged at warning
// level and returned.
base::Result<std::string> DetectFileFormat(const std::string& path);

}  // namespace img

#endif  // IMG_DETECT_H_
