#include "img/decoder_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "img/image.h"

namespace img::internal {
namespace {

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(s[0]));
  return s;
}

}  // namespace

base::Error FileError(const char* op, const std::string& path, int err) {
  return base::Error(std::string(op) + " " + path + ": " + ErrnoText(err));
}

base::Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Unexpected(FileError("open", path, errno));
  std::string data;
  char buf[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return base::Unexpected(FileError("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

base::MaybeError CheckPixelCount(const char* decoder, uint64_t w, uint64_t h) {
  if (w == 0 || h == 0) {
    return base::Error(std::string(decoder) + ": image has no pixels (" +
                       std::to_string(w) + "x" + std::to_string(h) + ")");
  }
  if (w * h > static_cast<uint64_t>(kMaxPixels)) {
    return base::Error(std::string(decoder) + ": image too large (" +
                       std::to_string(w) + "x" + std::to_string(h) +
                       " pixels, at most " + std::to_string(kMaxPixels) + ")");
  }
  return std::nullopt;
}

}  // namespace img::internal
