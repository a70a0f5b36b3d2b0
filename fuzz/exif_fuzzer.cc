// Reads the EXIF thumbnail out of arbitrary bytes. The thumbnail is cut from
// the TIFF block, which is a stretch of the input, so it must be found there.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "exif/exif.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::istringstream in(input);
  auto thumb = exif::GetThumbnail(in);
  if (thumb && std::string_view(input).find(*thumb) == std::string_view::npos) {
    __builtin_trap();
  }
  return 0;
}
