// Feeds arbitrary bytes to the thumbnail library as a file, and encodes what
// opens at a small size derived from the input.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "epeg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = memfd_create("epeg_fuzz", 0);
  if (fd < 0) return 0;
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (epeg_image* im = epeg_file_open(path.c_str())) {
    int w = 0, h = 0;
    epeg_size_get(im, &w, &h);
    const int out_w = size > 0 ? 1 + data[size - 1] % 64 : 16;
    const int out_h = size > 1 ? 1 + data[size - 2] % 64 : 16;
    epeg_decode_size_set(im, out_w, out_h);
    epeg_quality_set(im, size > 2 ? data[size - 3] % 101 : 75);
    unsigned char* out = nullptr;
    int out_size = 0;
    epeg_memory_output_set(im, &out, &out_size);
    if (epeg_encode(im) == 0 && (out == nullptr || out_size <= 0)) {
      __builtin_trap();  // success must come with bytes
    }
    epeg_close(im);
    epeg_memory_free(out);
  }
  close(fd);
  return 0;
}
