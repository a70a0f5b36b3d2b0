#include <sys/mman.h>

#include "platform/pages.h"

namespace platform {

void* AllocatePages(size_t bytes) {
  if (bytes == 0) bytes = 1;
  // Populated at once: the buffers are large and about to be written
  // whole, and one call that maps every page costs less than a fault a page.
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void FreePages(void* pages, size_t bytes) {
  if (pages == nullptr) return;
  munmap(pages, bytes == 0 ? 1 : bytes);
}

}  // namespace platform
