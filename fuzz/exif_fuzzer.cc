// Reads the EXIF thumbnail out of arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "exif/exif.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  auto thumb = exif::GetThumbnail(in);
  if (thumb && thumb->size() > size) __builtin_trap();
  return 0;
}
