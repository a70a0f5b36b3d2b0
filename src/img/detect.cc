#include "img/detect.h"

#include "base/log.h"
#include "img/decoder_util.h"
#include "platform/files.h"

namespace img {

std::string DetectBytesFormat(std::string_view data) {
  if (data.size() >= 2) {
    if (data.substr(0, 2) == "\xFF\xD8") return "jpg";
    if (data.substr(0, 2) == "BM") return "bmp";
  }
  if (data.size() >= 4) {
    if (data.substr(0, 4) == "\x89PNG") return "png";
    if (data.substr(0, 4) == "GIF8") return "gif";
  }
  return "";
}

base::Result<std::string> DetectFileFormat(const std::string& path) {
  auto file = platform::File::OpenForReading(path);
  if (!file) {
    base::Error err = internal::FileError("open", path, file.error());
    base::log::Warn("!!!DetectFileFormat " + err.text());
    return base::Unexpected(err);
  }
  char head[4];
  auto n = file->ReadAt(head, sizeof head, 0);
  if (!n || *n < 4) return std::string();
  return DetectBytesFormat(std::string_view(head, 4));
}

}  // namespace img
