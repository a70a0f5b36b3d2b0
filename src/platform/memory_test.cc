#include "platform/memory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace platform {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerHeap = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitizerHeap = true;
#else
constexpr bool kSanitizerHeap = false;
#endif
#else
constexpr bool kSanitizerHeap = false;
#endif

constexpr int64_t kMiB = 1 << 20;

// `count` blocks of `bytes`, every page written, so that they are resident;
// then a small block after them, which stays, so that the heap cannot give
// the freed blocks back by just shrinking its end.
struct Blocks {
  Blocks(int count, size_t bytes) {
    for (int i = 0; i < count; ++i) {
      void* p = std::malloc(bytes);
      if (p == nullptr) throw std::bad_alloc();
      std::memset(p, 0x5a, bytes);
      blocks.push_back(p);
    }
    pin = std::malloc(64);
  }
  ~Blocks() {
    FreeBlocks();
    std::free(pin);
  }
  void FreeBlocks() {
    for (void* p : blocks) std::free(p);
    blocks.clear();
  }
  std::vector<void*> blocks;
  void* pin = nullptr;
};

// The figures are the process's resident memory, which the test program's
// own allocations move by far less than the 48 MB the tests free.
class HeapTest : public testing::Test {
 protected:
  void SetUp() override {
    if (kSanitizerHeap) {
      GTEST_SKIP() << "the sanitizer's heap replaces the system's";
    }
    ApplyHeapPolicy();
    ASSERT_GT(ResidentBytes(), 0);
  }
};

TEST_F(HeapTest, LargeBlocksGoBackWhenFreed) {
  // By default glibc takes a freed large block as the new bound for
  // mapping blocks on their own: after this one, blocks up to 8 MB would
  // stay in the heap when freed.
  { Blocks one(1, 8 * kMiB); }
  const int64_t base = ResidentBytes();
  Blocks blocks(24, 2 * kMiB);
  const int64_t full = ResidentBytes();
  ASSERT_GE(full - base, 40 * kMiB);
  blocks.FreeBlocks();
  const int64_t after = ResidentBytes();
  EXPECT_LT(after - base, 8 * kMiB)
      << "resident MiB: before " << base / kMiB << ", with the blocks "
      << full / kMiB << ", after freeing them " << after / kMiB;
}

TEST_F(HeapTest, ReleaseGivesBackFreedSmallBlocks) {
  // Blocks below the large-block bound live in the heap and stay resident
  // when freed, until they are given back.
  static_assert(kLargeBlockBytes > 64 << 10);
  const int64_t base = ResidentBytes();
  Blocks blocks(768, 64 << 10);
  const int64_t full = ResidentBytes();
  ASSERT_GE(full - base, 40 * kMiB);
  blocks.FreeBlocks();
  const int64_t freed = ResidentBytes();
  ReleaseFreedMemory();
  const int64_t released = ResidentBytes();
  // At most a quarter of it kept (a heap may keep a cache of free pages:
  // Wine's keeps 8 MB of these 48).
  EXPECT_LT(released - base, (full - base) / 4)
      << "resident MiB: before " << base / kMiB << ", with the blocks "
      << full / kMiB << ", after freeing them " << freed / kMiB
      << ", after giving back " << released / kMiB;
}

}  // namespace
}  // namespace platform
