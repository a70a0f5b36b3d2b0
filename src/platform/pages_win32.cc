#include "platform/win32_util.h"

#include "platform/pages.h"

namespace platform {

void* AllocatePages(size_t bytes) {
  if (bytes == 0) bytes = 1;
  // Committed memory reads as zeros.
  return ::VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT,
                        PAGE_READWRITE);
}

void FreePages(void* pages, size_t) {
  if (pages == nullptr) return;
  ::VirtualFree(pages, 0, MEM_RELEASE);
}

}  // namespace platform
