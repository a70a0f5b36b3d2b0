#include "platform/platform.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace platform {

std::string_view ExecutableSuffix() { return ""; }

std::string_view ThumbnailLibraryFileName() { return "libepeg.so"; }

std::string PathForThumbnailLibrary(std::string_view utf8_path) {
  return std::string(utf8_path);
}

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace platform
