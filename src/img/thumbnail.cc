#include "img/thumbnail.h"

#include <algorithm>
#include <cstdio>
#include <ext/stdio_filebuf.h>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/log.h"
#include "exif/exif.h"
#include "img/decode.h"
#include "img/png_resample.h"
#include "img/resample.h"
#include "platform/files.h"
#include "thumblib/thumb_library.h"

namespace img {
namespace {

// The side lengths of a picture fitted into the thumbnail square; the
// products are 64-bit, the results at least 1.
std::pair<int, int> FitIntoEdge(int width, int height) {
  int64_t w = width, h = height;
  if (w > kThumbnailEdge) {
    h = std::max<int64_t>(h * kThumbnailEdge / w, 1);
    w = kThumbnailEdge;
  }
  if (h > kThumbnailEdge) {
    w = std::max<int64_t>(kThumbnailEdge * w / h, 1);
    h = kThumbnailEdge;
  }
  return {static_cast<int>(w), static_cast<int>(h)};
}

bool OverPixelLimit(int width, int height) {
  return static_cast<int64_t>(width) * static_cast<int64_t>(height) >
         kThumbnailPixelLimit;
}

}  // namespace

const base::Error& ErrNoThumbnail() {
  static const base::Error kError("image should not produce thumbnail");
  return kError;
}

base::Result<Image> MakeThumbnail(const std::string& path) {
  base::Result<DecodeConfig> config = readDecodeConfig(path);
  if (!config) return base::Unexpected(config.error());
  if (OverPixelLimit(config->width, config->height)) {
    return base::Unexpected(ErrNoThumbnail());
  }
  if (config->format != "jpeg") return ThumbnailByResize(path);
  // A missing or broken EXIF thumbnail only means the library makes one.
  base::Result<Image> by_exif = ThumbnailByExif(path);
  if (by_exif) return by_exif;
  return ThumbnailByEpeg(path);
}

base::Result<Image> ThumbnailByExif(const std::string& path) {
  // Opened not to be inherited (std::ifstream would be), so that codec
  // programs started meanwhile by other threads do not get the file.
  auto opened = platform::OpenStdioForReading(path);
  if (!opened) {
    return base::Unexpected(platform::ToError("open", path, opened.error()));
  }
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(*opened, std::fclose);
  __gnu_cxx::stdio_filebuf<char> file(*opened, std::ios::in);
  std::istream in(&file);
  base::Result<std::string> bytes = exif::GetThumbnail(in);
  if (!bytes) return base::Unexpected(bytes.error());
  // The stored thumbnail is read from the header first: a crafted one could
  // claim a picture far bigger than any thumbnail.
  base::Result<DecodeConfig> config = ReadDecodeConfigBytes(*bytes);
  if (!config) return base::Unexpected(config.error());
  if (OverPixelLimit(config->width, config->height)) {
    return base::Unexpected("exif thumbnail of " +
                            std::to_string(config->width) + "x" +
                            std::to_string(config->height) + " is too large");
  }
  return DecodeImageBytes(*bytes);
}

base::Result<Image> ThumbnailByEpeg(const std::string& path) {
  base::Result<std::string> jpeg = thumblib::Thumbnail(
      path, kThumbnailEdge, kThumbnailQuality, thumblib::kScaleLongerSide);
  if (!jpeg) return base::Unexpected(jpeg.error());
  return DecodeImageBytes(*jpeg);
}

base::Result<Image> ThumbnailByResize(const std::string& path) {
  // A PNG is resampled as its rows are decoded, never held whole; the result
  // then fits and is returned below.
  std::optional<base::Result<Image>> by_rows = ResamplePngRows(
      path, [](int w, int h) -> std::optional<std::pair<int, int>> {
        if (w <= kThumbnailEdge && h <= kThumbnailEdge) return std::nullopt;
        return FitIntoEdge(w, h);
      });
  base::Result<Image> image = by_rows ? std::move(*by_rows) : openImage(path);
  if (!image) {
    base::log::PrintDiagnostic("decode failed\n");
    return base::Unexpected(image.error());
  }
  if (image->width <= kThumbnailEdge && image->height <= kThumbnailEdge) {
    return image;
  }
  const auto [width, height] = FitIntoEdge(image->width, image->height);
  return ResampleMitchell(*image, width, height);
}

}  // namespace img
