// qsort for the Windows codec programs, forced into their C sources with
// "-include qsort_merge.h": a merge sort that orders elements the same way as
// the GNU C library's qsort (glibc 2.36, Debian 12), also the elements that the
// comparison function leaves unordered (equal, or compared inconsistently, as
// some codecs do). Windows's C runtime sorts those differently, and the
// codecs' output depends on it; with this the Windows programs write the same
// bytes as the Linux ones. Thread-safe as qsort is (no shared state).
#ifndef TOOLS_WIN64_QSORT_MERGE_H_
#define TOOLS_WIN64_QSORT_MERGE_H_

#include <stddef.h>
#include <stdlib.h>

#ifdef __cplusplus
extern "C" {
#endif

// Sorts count elements of size bytes at base in ascending order of compare,
// keeping elements compare finds equal in their order. Uses count * size bytes
// of scratch memory (on the stack up to 1 KiB); when that cannot be had, falls
// back to the C runtime's qsort.
void qsort_merge(void* base, size_t count, size_t size,
                 int (*compare)(const void*, const void*));

#ifdef __cplusplus
}
#endif

#define qsort qsort_merge

#endif  // TOOLS_WIN64_QSORT_MERGE_H_
