#include "img/decode.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>

#include "img/decoder_util.h"
#include "img/detect.h"
#include "img/gif_decoder.h"
#include "img/jpeg_decoder.h"
#include "img/png_decoder.h"
#include "platform/files.h"
#include "util/files.h"

namespace img {
namespace {

base::Error UnknownFormat() { return base::Error("image: unknown format"); }

}  // namespace

base::Result<Image> DecodeImageBytes(std::string_view data) {
  const std::string f = DetectBytesFormat(data);
  try {
    if (f == "jpg") return DecodeJpeg(data);
    if (f == "png") return DecodePng(data);
    if (f == "gif") return DecodeGif(data);
  } catch (const std::bad_alloc&) {
    return base::Unexpected("image: out of memory decoding " + f);
  }
  return base::Unexpected(UnknownFormat());
}

base::Result<Image> openImage(const std::string& path) {
  auto data = util::ReadWholeFile(path, internal::FileError);
  if (!data) return base::Unexpected(data.error());
  return DecodeImageBytes(*data);
}

base::Result<DecodeConfig> ReadDecodeConfigBytes(std::string_view data) {
  const std::string f = DetectBytesFormat(data);
  if (f == "jpg") return ReadJpegConfig(data);
  if (f == "png") return ReadPngConfig(data);
  if (f == "gif") return ReadGifConfig(data);
  return base::Unexpected(UnknownFormat());
}

base::Result<DecodeConfig> readDecodeConfig(const std::string& path) {
  auto opened = platform::OpenStdioForReading(path);
  if (!opened) {
    return base::Unexpected(internal::FileError("open", path, opened.error()));
  }
  std::FILE* f = *opened;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(f, std::fclose);
  char head[4];
  const size_t n = std::fread(head, 1, sizeof head, f);
  const std::string format = DetectBytesFormat(std::string_view(head, n));
  if (std::fseek(f, 0, SEEK_SET) != 0) {
    return base::Unexpected(
        internal::FileError("seek", path, platform::ErrnoError(errno)));
  }
  if (format == "jpg") return ReadJpegConfigFile(f);
  if (format == "png") return ReadPngConfigFile(f);
  if (format == "gif") return ReadGifConfigFile(f);
  return base::Unexpected(UnknownFormat());
}

base::Result<Dimensions> GetDimensions(const std::string& path) {
  auto img = openImage(path);
  if (!img) return base::Unexpected(img.error());
  return Dimensions{img->width, img->height};
}

}  // namespace img
