// Memory exhaustion on the resampler's second thread, directly and through
// the thumbnail path. This binary replaces the global operator new so that
// allocations off the main thread can be made to fail; it holds nothing else.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "img/image_test_util.h"
#include "img/resample.h"
#include "img/thumbnail.h"
#include "testing/test_jpeg.h"
#include "testing/test_util.h"

namespace {

std::atomic<bool> g_fail_off_main{false};
std::thread::id g_main_thread;

}  // namespace

void* operator new(std::size_t size) {
  if (g_fail_off_main.load() && std::this_thread::get_id() != g_main_thread) {
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace img {
namespace {

TEST(Resample, OutOfMemoryOnTheSecondThreadIsAnError) {
  if (std::thread::hardware_concurrency() < 2) {
    GTEST_SKIP() << "the resampler uses one thread here";
  }
  // Large enough to be split between two threads.
  const Image src = Solid(1200, 900, PixelModel::kRGB, {5, 6, 7});
  g_main_thread = std::this_thread::get_id();
  g_fail_off_main = true;
  auto out = ResampleMitchell(src, 120, 90);
  g_fail_off_main = false;
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "resample: out of memory");
  // And the next call, with memory to be had, works.
  auto again = ResampleMitchell(src, 120, 90);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->pix[2], 7);
}

TEST(Thumbnail, ResizeThatRunsOutOfMemoryIsAnError) {
  if (std::thread::hardware_concurrency() < 2) {
    GTEST_SKIP() << "the resampler uses one thread here";
  }
  testing_util::ScopedTempDir dir;
  const std::string path = dir.Join("big.jpg");
  testing_util::WriteFileOrDie(path,
                               testing_util::EncodeTestJpeg(2000, 1500, 3));
  g_main_thread = std::this_thread::get_id();
  g_fail_off_main = true;
  auto thumb = ThumbnailByResize(path);
  g_fail_off_main = false;
  ASSERT_FALSE(thumb) << "a " << thumb->width << "x" << thumb->height
                      << " thumbnail";
  EXPECT_EQ(thumb.error().text(), "resample: out of memory");
  auto again = ThumbnailByResize(path);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->width, 120);
}

}  // namespace
}  // namespace img
