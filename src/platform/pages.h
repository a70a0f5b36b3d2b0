// Memory taken from the system in whole pages and given back to it as soon
// as it is freed, for large temporary buffers: a heap allocator may keep a
// freed block for reuse, and so resident, long after the burst of work that
// needed it (the list of an Include's finds, its answer).
//
// Thread safety: pure functions; the allocator has no state.
#ifndef PLATFORM_PAGES_H_
#define PLATFORM_PAGES_H_

#include <cstddef>
#include <new>

namespace platform {

// At least `bytes` of zeroed memory, aligned to a page; null on failure.
void* AllocatePages(size_t bytes);
// Gives back memory from AllocatePages with the size it was asked for.
void FreePages(void* pages, size_t bytes);

// A standard allocator over AllocatePages: for containers that grow large
// and go away, never for many small ones (each allocation is whole pages).
template <typename T>
struct PageAllocator {
  using value_type = T;
  PageAllocator() = default;
  template <typename U>
  PageAllocator(const PageAllocator<U>&) {}

  T* allocate(size_t n) {
    if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    void* p = AllocatePages(n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) { FreePages(p, n * sizeof(T)); }

  template <typename U>
  bool operator==(const PageAllocator<U>&) const {
    return true;
  }
};

}  // namespace platform

#endif  // PLATFORM_PAGES_H_
