// How the process's heap holds memory the program has freed, and a call
// that gives such memory back to the system. A desktop background service
// must come back to a small footprint once a burst of work (a batch of
// compressions, a grid of thumbnails) is over, not keep what the burst
// needed for as long as it runs.
//
// Thread safety: ApplyHeapPolicy once, first thing in main, before other
// threads start; the others may be called from any thread at any time.
#ifndef PLATFORM_MEMORY_H_
#define PLATFORM_MEMORY_H_

#include <cstdint>

namespace platform {

// Sets how the heap keeps freed memory, for the process's lifetime.
// glibc: at most kHeapArenas arenas, however many threads allocate (by
// default up to eight per processor, each keeping up to tens of megabytes
// of what its threads freed), and blocks from kLargeBlockBytes up mapped
// on their own and unmapped when freed (by default that bound rises with
// every large block freed, up to 32 MB, so decode buffers of that size
// end up in the arenas and stay there: what a thread arena holds at its
// end is given back only when it grows past twice that bound, and
// ReleaseFreedMemory cannot give it back at all).
// Windows: nothing to set: the heap maps large blocks on their own and
// unmaps them at free, and threads share it.
void ApplyHeapPolicy();

inline constexpr int kHeapArenas = 2;
inline constexpr int64_t kLargeBlockBytes = 256 << 10;

// Gives the heap's free memory back to the system as far as the heap can:
// glibc returns every free page of every arena (malloc_trim); Windows
// coalesces the C runtime's heap and the process heap and decommits their
// large free blocks (_heapmin, HeapCompact). Takes a few milliseconds with
// a large heap; meant for the end of large work, not for every request.
// One thread trims at a time: a call made while another thread trims
// returns at once, and that thread trims once more when it is done, so a
// trim always follows the last call however many end together. Under a
// sanitizer the sanitizer's own heap is not affected.
void ReleaseFreedMemory();

// One trim, as ReleaseFreedMemory describes (for it alone).
void TrimHeap();

// The process's resident memory (working set) in bytes; -1 when the system
// does not tell.
int64_t ResidentBytes();

}  // namespace platform

#endif  // PLATFORM_MEMORY_H_
