// Decodes arbitrary bytes with the JPEG, PNG and GIF decoders (chosen by
// signature), reads their headers, and resamples and re-encodes small
// results.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "img/decode.h"
#include "img/image.h"
#include "img/png_encoder.h"
#include "img/resample.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Large pictures are refused only above 2^28 pixels; keep each run small
  // enough to stay fast.
  auto config = img::ReadDecodeConfigBytes(bytes);
  if (config && int64_t{config->width} * config->height > (int64_t{1} << 22)) {
    return 0;
  }
  auto image = img::DecodeImageBytes(bytes);
  if (!image) return 0;
  const size_t expected =
      size_t(image->width) * size_t(image->height) * size_t(image->Channels());
  if (image->pix.size() != expected) __builtin_trap();
  // Seven columns keep the aspect ratio, so a narrow picture grows: the
  // result is bounded as well as the source.
  const int64_t resultPixels =
      7 * ((int64_t{image->height} * 7 + image->width - 1) / image->width);
  if (int64_t{image->width} * image->height <= 1 << 16 &&
      resultPixels <= 1 << 16) {
    auto small = img::ResampleMitchell(*image, 7, 0);
    if (!small) __builtin_trap();
    (void)img::PNGImageToBytes(*small);
    (void)img::PNGImageToBytes(*image);
  }
  return 0;
}
