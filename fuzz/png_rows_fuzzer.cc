// Differential fuzzer of the row-by-row PNG path: arbitrary bytes, written
// to a file, resampled by ResamplePngRows must give exactly what decoding
// the whole picture and ResampleMitchell give, or the same error.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "img/decode.h"
#include "img/image.h"
#include "img/png_resample.h"
#include "img/resample.h"

namespace {

// One file per fuzzing process, written for every input and removed after
// it (libFuzzer may end the process without running exit handlers).
const std::string& InputPath() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir ? dir : "/tmp") + "/png_rows_fuzzer_" +
           std::to_string(::getpid()) + ".png";
  }();
  return path;
}

struct RemoveInputAfterRun {
  ~RemoveInputAfterRun() { std::remove(InputPath().c_str()); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Keep each run fast: pictures up to 2^22 pixels.
  auto config = img::ReadDecodeConfigBytes(bytes);
  if (config && int64_t{config->width} * config->height > (int64_t{1} << 22)) {
    return 0;
  }
  const RemoveInputAfterRun remove_input;
  std::FILE* f = std::fopen(InputPath().c_str(), "wb");
  if (f == nullptr) return 0;
  const bool written = std::fwrite(data, 1, size, f) == size;
  if (std::fclose(f) != 0 || !written) return 0;

  // A target from the last two bytes: shrinking or enlarging, 1..64 a side.
  const int w = size >= 2 ? data[size - 2] % 64 + 1 : 7;
  const int h = size >= 1 ? data[size - 1] % 64 + 1 : 5;
  auto rows = img::ResamplePngRows(
      InputPath(), [w, h](int, int) { return std::make_pair(w, h); });
  if (!rows) return 0;  // not a PNG, or interlaced: the whole-picture path
  auto whole = img::DecodeImageBytes(bytes);
  if (!whole) {
    if (*rows || rows->error().text() != whole.error().text()) {
      __builtin_trap();
    }
    return 0;
  }
  auto want = img::ResampleMitchell(*whole, w, h);
  if (!want || !*rows) __builtin_trap();
  const img::Image& got = **rows;
  if (got.width != want->width || got.height != want->height ||
      got.model != want->model || got.pix != want->pix) {
    __builtin_trap();
  }
  return 0;
}
