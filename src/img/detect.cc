#include "img/detect.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/log.h"
#include "img/decoder_util.h"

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
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    base::Error err = internal::FileError("open", path, errno);
    base::log::Warn("!!!DetectFileFormat " + err.text());
    return base::Unexpected(err);
  }
  char head[4];
  ssize_t n;
  do {
    n = ::pread(fd, head, sizeof head, 0);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n < 4) return std::string();
  return DetectBytesFormat(std::string_view(head, 4));
}

}  // namespace img
