// Small helpers shared by the decoders and the PNG encoder.
#ifndef IMG_DECODER_UTIL_H_
#define IMG_DECODER_UTIL_H_

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/os_error.h"

namespace img::internal {

// "open <path>: no such file or directory": the system's text with a lower
// case first letter. Whole files are read with util::ReadWholeFile(path,
// FileError).
base::Error FileError(std::string_view op, const std::string& path,
                      const platform::OsError& err);

// Sizes a buffer, reporting failure instead of throwing: the callers run
// between setjmp and C library frames, which no exception may cross.
template <typename Vec>
bool TryResize(Vec& v, size_t n) {
  try {
    v.resize(n);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

// An error naming the decoder when a picture has no pixels or more than
// kMaxPixels.
base::MaybeError CheckPixelCount(const char* decoder, uint64_t w, uint64_t h);

}  // namespace img::internal

#endif  // IMG_DECODER_UTIL_H_
