#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "platform/platform.h"

namespace platform {

std::string_view ExecutableSuffix() { return ""; }

std::string_view ThumbnailLibraryFileName() { return "libepeg.so"; }

std::string PathForThumbnailLibrary(std::string_view utf8_path) {
  return std::string(utf8_path);
}

uint64_t ProcessId() { return static_cast<uint64_t>(::getpid()); }

int AvailableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int n = 0;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    n = CPU_COUNT(&set);
  } else {
    n = static_cast<int>(std::thread::hardware_concurrency());
  }
  return std::max(n, 1);
}

}  // namespace platform
