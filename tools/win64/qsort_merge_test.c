// Checks that qsort_merge orders like the C library's qsort of the machine it
// runs on, glibc's (see qsort_merge.h): built and run on Linux by
// check-codecs.sh. Elements carry a key and their original position, so an
// order the comparison leaves open shows.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qsort_merge.h"

#undef qsort

typedef struct {
  unsigned key;
  unsigned position;
  char padding[40];  // large elements: glibc sorts pointers to them instead
} Big;

typedef struct {
  unsigned short key;
  unsigned short position;
} Small;

// Equal keys compare equal: the sort must keep their order.
static int CompareSmall(const void* a, const void* b) {
  return (int)((const Small*)a)->key - (int)((const Small*)b)->key;
}
static int CompareBig(const void* a, const void* b) {
  unsigned x = ((const Big*)a)->key, y = ((const Big*)b)->key;
  return x < y ? -1 : x > y;
}
// Never 0, as libimagequant's popularity order: the result depends on which
// pairs the sort compares.
static int CompareInconsistent(const void* a, const void* b) {
  return ((const Small*)a)->key > ((const Small*)b)->key ? -1 : 1;
}

// Not even transitive (each key of three beats the next): the result shows
// which pairs the sort compares, and so how it splits and merges.
static int CompareCyclic(const void* a, const void* b) {
  unsigned x = ((const Small*)a)->key % 3, y = ((const Small*)b)->key % 3;
  return x == y ? 0 : (x + 1) % 3 == y ? -1 : 1;
}

int main(void) {
  static const size_t kCounts[] = {0, 1, 2, 3, 7, 64, 255, 256, 257, 1000, 5000};
  static const unsigned kKeyRanges[] = {1, 3, 50, 100000};
  int failures = 0, cases = 0;
  srand(12345);
  for (size_t c = 0; c < sizeof kCounts / sizeof kCounts[0]; ++c) {
    for (size_t k = 0; k < sizeof kKeyRanges / sizeof kKeyRanges[0]; ++k) {
      size_t n = kCounts[c];
      Small* s0 = malloc(n * sizeof(Small) + 1);
      Small* s1 = malloc(n * sizeof(Small) + 1);
      Small* s2 = malloc(n * sizeof(Small) + 1);
      Big* b0 = malloc(n * sizeof(Big) + 1);
      Big* b1 = malloc(n * sizeof(Big) + 1);
      Big* b2 = malloc(n * sizeof(Big) + 1);
      for (size_t i = 0; i < n; ++i) {
        unsigned key = (unsigned)rand() % kKeyRanges[k];
        s0[i] = (Small){(unsigned short)key, (unsigned short)i};
        memset(&b0[i], 0, sizeof(Big));
        b0[i].key = key;
        b0[i].position = (unsigned)i;
      }
      struct {
        const char* name;
        const void* input;
        void* want;
        void* got;
        size_t size;
        int (*compare)(const void*, const void*);
      } runs[] = {
          {"small, ties", s0, s1, s2, sizeof(Small), CompareSmall},
          {"big, ties", b0, b1, b2, sizeof(Big), CompareBig},
          {"inconsistent", s0, s1, s2, sizeof(Small), CompareInconsistent},
          {"cyclic", s0, s1, s2, sizeof(Small), CompareCyclic},
      };
      for (size_t r = 0; r < sizeof runs / sizeof runs[0]; ++r) {
        memcpy(runs[r].want, runs[r].input, n * runs[r].size);
        memcpy(runs[r].got, runs[r].input, n * runs[r].size);
        qsort(runs[r].want, n, runs[r].size, runs[r].compare);
        qsort_merge(runs[r].got, n, runs[r].size, runs[r].compare);
        ++cases;
        if (memcmp(runs[r].want, runs[r].got, n * runs[r].size) != 0) {
          ++failures;
          printf("FAIL  qsort_merge %s: %zu elements, keys below %u\n",
                 runs[r].name, n, kKeyRanges[k]);
        }
      }
      free(s0);
      free(s1);
      free(s2);
      free(b0);
      free(b1);
      free(b2);
    }
  }
  printf("%s  qsort_merge orders like the C library's qsort (%d cases)\n",
         failures ? "FAIL" : "ok  ", cases);
  return failures != 0;
}
