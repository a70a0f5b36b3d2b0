// See qsort_merge.h. The sort is top-down: the first half is count / 2
// elements, and a merge takes from the first half while compare(first,
// second) <= 0. That decides every order the comparison leaves open, the same
// way as glibc's merge sort.
#include "qsort_merge.h"

#include <stdint.h>
#include <string.h>

#undef qsort

static void MergeSort(char* base, size_t count, size_t size,
                      int (*compare)(const void*, const void*),
                      char* scratch) {
  if (count <= 1) return;
  size_t n1 = count / 2;
  size_t n2 = count - n1;
  char* b1 = base;
  char* b2 = base + n1 * size;
  MergeSort(b1, n1, size, compare, scratch);
  MergeSort(b2, n2, size, compare, scratch);

  char* out = scratch;
  while (n1 > 0 && n2 > 0) {
    if (compare(b1, b2) <= 0) {
      memcpy(out, b1, size);
      b1 += size;
      --n1;
    } else {
      memcpy(out, b2, size);
      b2 += size;
      --n2;
    }
    out += size;
  }
  // What is left of the second half is in place already.
  if (n1 > 0) memcpy(out, b1, n1 * size);
  memcpy(base, scratch, (count - n2) * size);
}

void qsort_merge(void* base, size_t count, size_t size,
                 int (*compare)(const void*, const void*)) {
  if (count <= 1 || size == 0) return;
  char stack[1024];
  char* scratch = NULL;
  if (size <= SIZE_MAX / count) {
    scratch = count * size <= sizeof stack ? stack : malloc(count * size);
  }
  if (scratch == NULL) {
    qsort(base, count, size, compare);
    return;
  }
  MergeSort(base, count, size, compare, scratch);
  if (scratch != stack) free(scratch);
}
