#include "platform/memory.h"

#include <atomic>

namespace platform {

void ReleaseFreedMemory() {
  static std::atomic<bool> wanted{false};
  static std::atomic<bool> running{false};
  wanted.store(true);
  while (wanted.load() && !running.exchange(true)) {
    wanted.store(false);
    TrimHeap();
    running.store(false);
  }
}

}  // namespace platform
