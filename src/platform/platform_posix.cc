#include "platform/platform.h"

namespace platform {

std::string_view ExecutableSuffix() { return ""; }

std::string_view ThumbnailLibraryFileName() { return "libepeg.so"; }

std::string PathForThumbnailLibrary(std::string_view utf8_path) {
  return std::string(utf8_path);
}

}  // namespace platform
