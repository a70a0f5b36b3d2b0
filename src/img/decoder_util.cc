#include "img/decoder_util.h"

#include <cctype>

#include "img/image.h"

namespace img::internal {
namespace {

std::string LowerFirst(std::string s) {
  if (!s.empty()) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

}  // namespace

base::Error FileError(std::string_view op, const std::string& path,
                      const platform::OsError& err) {
  return base::Error(std::string(op) + " " + path + ": " +
                     LowerFirst(err.text));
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
