// Parses arbitrary bytes as JPEG segments, then runs every edit the service
// makes and writes the result.
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <string>

#include "img/jpeg_segments.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::cout.setstate(std::ios::failbit);  // the "get exif" lines
  std::string bytes(reinterpret_cast<const char*>(data), size);
  auto parsed = img::ParseJPGChunks(bytes);
  if (!parsed) return 0;
  auto exif = parsed->GetExif();
  parsed->StripXMP();
  (void)parsed->StripThumbnail();
  auto first = parsed->GetFirstApp1();
  if (!parsed->Chunks.empty()) {
    img::APP1 app1{"Exif",
                   exif ? exif->Data().substr(0, 200) : std::string("x")};
    parsed->SetFirstApp1(app1);
    parsed->SetFirstTIQApp1(app1);
  }
  for (const auto& c : parsed->Chunks) (void)c->String();
  auto out = parsed->Bytes();
  if (!out) __builtin_trap();  // a memory reader never fails
  return 0;
}
