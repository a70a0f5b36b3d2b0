/*
 * Validates the picture, then writes a short text header and the pixel bytes as stored, returning
 * the first failure with the path in its message.
 */
#include "img/pnm_encoder.h"

#include <string_view>

#include "platform/files.h"

namespace img {

base::MaybeError WritePNM(const Image& image, const std::string& path) {
  if (!IsValidImage(image) ||
      (image.model != PixelModel::kGray && image.model != PixelModel::kRGB)) {
    return base::Error("PNM: only valid grey or RGB pictures, not " + path);
  }
  // A 640x480 grey picture gets "P5\n640 480\n255\n": 255 is the maximum sample value, so samples
  // take one byte, and pixels start right after the last newline.
  const std::string header =
      std::string(image.model == PixelModel::kGray ? "P5\n" : "P6\n") +
      std::to_string(image.width) + " " + std::to_string(image.height) +
      "\n255\n";
  platform::File::CreateOptions options;
  options.exclusive = false;
  auto file = platform::File::Create(path, options);
  if (!file) return base::Error("PNM " + path + ": " + file.error().text);
  const std::string_view pix(reinterpret_cast<const char*>(image.pix.data()),
                             image.pix.size());
  for (std::string_view part : {std::string_view(header), pix}) {
    if (auto e = file->WriteAll(part)) {
      return base::Error("PNM " + path + ": " + e->text);
    }
  }
  // Closed explicitly so that an error surfacing only at close still reaches the caller.
  if (auto e = file->Close())
    return base::Error("PNM " + path + ": " + e->text);
  return std::nullopt;
}

}  // namespace img
