// Scans arbitrary bytes for colour-profile chunks.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "img/png_chunks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)img::PNGExistColorProfile(bytes);
  if (auto c = img::ParsePNGChunk(bytes)) {
    // The views lie in the input, framing included.
    if (c->data.size() != c->Length() || c->typ.size() != 4 ||
        c->crc.size() != 4 || c->crc.data() + 4 > bytes.data() + bytes.size()) {
      __builtin_trap();
    }
  }
  return 0;
}
