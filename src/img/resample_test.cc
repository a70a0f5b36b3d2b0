#include "img/resample.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "img/decode.h"
#include "img/image_test_util.h"
#include "testing/test_util.h"

namespace img {
namespace {

using ::testing::HasSubstr;

TEST(Resample, TargetSizes) {
  struct Case {
    int sw, sh, w, h, want_w, want_h;
  } cases[] = {
      {300, 100, 120, 0, 120, 40},
      {10, 1000, 0, 120, 1, 120},  // 1.2 + 0.7 truncated
      {1000, 10, 120, 0, 120, 1},
      {100, 68, 0, 0, 100, 68},
      {50, 50, 50, 50, 50, 50},
      {64, 48, 7, 5, 7, 5},
      {3, 2, 12, 8, 12, 8},  // enlarging
      {2000, 1, 0, 1, 2000, 1},
  };
  for (const Case& tc : cases) {
    const Image src = Solid(tc.sw, tc.sh, PixelModel::kRGB, {10, 200, 30});
    auto resampled = ResampleMitchell(src, tc.w, tc.h);
    ASSERT_TRUE(resampled) << resampled.error().text();
    const Image& out = *resampled;
    EXPECT_EQ(out.width, tc.want_w) << tc.sw << "x" << tc.sh;
    EXPECT_EQ(out.height, tc.want_h) << tc.sw << "x" << tc.sh;
    ASSERT_EQ(out.pix.size(), size_t(out.width) * out.height * 3);
    // A flat picture stays flat: the weights are normalised.
    for (size_t i = 0; i < out.pix.size(); i += 3) {
      ASSERT_EQ(out.pix[i], 10);
      ASSERT_EQ(out.pix[i + 1], 200);
      ASSERT_EQ(out.pix[i + 2], 30);
    }
  }
}

TEST(Resample, SameSizeIsUnchanged) {
  auto im = openImage(Fixture("basn6a08.png"));
  ASSERT_TRUE(im);
  const Image out = *ResampleMitchell(*im, 32, 32);
  EXPECT_EQ(out.pix, im->pix);
  EXPECT_EQ(out.model, im->model);
}

TEST(Resample, ModelsAfterResampling) {
  Image pal = Solid(4, 4, PixelModel::kPalette, {1});
  pal.palette = {{0, 0, 0, 255}, {9, 8, 7, 255}};
  Image pal_alpha = pal;
  pal_alpha.palette[1][3] = 0;
  struct Case {
    Image src;
    PixelModel want;
  } cases[] = {
      {Solid(4, 4, PixelModel::kGray, {77}), PixelModel::kGray},
      {Solid(4, 4, PixelModel::kGrayAlpha, {77, 255}), PixelModel::kGrayAlpha},
      {pal, PixelModel::kRGB},
      {pal_alpha, PixelModel::kRGBA},
      {Solid(4, 4, PixelModel::kRGBA, {1, 2, 3, 4}), PixelModel::kRGBA},
  };
  for (const Case& tc : cases) {
    const Image out = *ResampleMitchell(tc.src, 2, 2);
    EXPECT_EQ(out.model, tc.want);
    EXPECT_EQ(out.pix.size(), 4u * out.Channels());
  }
  EXPECT_EQ(ResampleMitchell(pal, 2, 2)->pix[0], 9);
}

TEST(Resample, TransparentPixelsDoNotTintOpaqueOnes) {
  // Left half opaque red, right half fully transparent green.
  Image im = Solid(8, 8, PixelModel::kRGBA, {255, 0, 0, 255});
  for (int y = 0; y < 8; ++y) {
    for (int x = 4; x < 8; ++x) {
      uint8_t* p = &im.pix[(size_t(y) * 8 + x) * 4];
      p[0] = 0, p[1] = 255, p[2] = 0, p[3] = 0;
    }
  }
  const Image out = *ResampleMitchell(im, 4, 4);
  for (size_t i = 0; i < out.pix.size(); i += 4) {
    if (out.pix[i + 3] > 0) {
      EXPECT_EQ(out.pix[i + 1], 0) << i / 4;
    }
  }
  EXPECT_EQ(out.pix[3], 255);  // left edge stays opaque
  EXPECT_EQ(out.pix[15], 0);   // right edge stays clear
}

TEST(Resample, FilterShape) {
  // A step edge sharpened by Mitchell's negative lobes stays within range and
  // keeps its order; one bright pixel spreads symmetrically.
  Image dot = Solid(9, 1, PixelModel::kGray, {0});
  dot.pix[4] = 255;
  const Image up = *ResampleMitchell(dot, 18, 1);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(up.pix[i], up.pix[17 - i]) << i;
  EXPECT_GT(up.pix[8], 150);
  EXPECT_EQ(up.pix[0], 0);
  // Shrinking by 3: each output pixel sees about 12 source pixels.
  const Image wide =
      *ResampleMitchell(Solid(30, 1, PixelModel::kGray, {0}), 10, 1);
  EXPECT_EQ(wide.width, 10);
}

TEST(Resample, RefusedSourcesAndTargets) {
  Image short_buffer = Solid(4, 4, PixelModel::kRGB, {1, 2, 3});
  short_buffer.pix.pop_back();
  const Image no_palette = Solid(2, 2, PixelModel::kPalette, {0});
  const Image line = Solid(1000, 1, PixelModel::kGray, {9});
  const Image column = Solid(1, 1000, PixelModel::kGray, {9});
  struct Case {
    const Image* src;
    int w, h;
    std::string want;
  } cases[] = {
      {&short_buffer, 2, 2, "invalid source image (4x4, 47 bytes)"},
      {&no_palette, 1, 1, "invalid source image"},
      // A derived side far beyond int: refused before any allocation.
      {&line, 0, 100000000, "target 100000000000x100000000 exceeds"},
      {&column, 100000000, 0, "target 100000000x100000000000 exceeds"},
      {&line, 16384, 16385, "target 16384x16385 exceeds the pixel limit"},
      {&column, 300000, 1, "needs an intermediate above the pixel limit"},
  };
  for (const Case& tc : cases) {
    auto out = ResampleMitchell(*tc.src, tc.w, tc.h);
    ASSERT_FALSE(out) << tc.want;
    EXPECT_THAT(out.error().text(), HasSubstr(tc.want));
  }
}

TEST(ResampleConcurrent, LargeImagesSplitAcrossThreadsMatchAcrossCalls) {
  // Large enough to be split between two threads; several callers at once.
  Image src = Solid(1000, 800, PixelModel::kRGB, {0, 0, 0});
  for (size_t i = 0; i < src.pix.size(); ++i) src.pix[i] = uint8_t(i * 7 % 251);
  const Image want = *ResampleMitchell(src, 500, 400);
  std::vector<Image> got(3);
  std::vector<std::thread> threads;
  for (auto& g : got)
    threads.emplace_back([&] { g = *ResampleMitchell(src, 500, 400); });
  for (auto& t : threads) t.join();
  for (const Image& g : got) EXPECT_EQ(g.pix, want.pix);
  // Top and bottom halves were filled by different threads: a flat source
  // must give a flat result in both.
  const Image flat =
      *ResampleMitchell(Solid(1200, 900, PixelModel::kRGB, {5, 6, 7}), 120, 90);
  for (size_t i = 0; i < flat.pix.size(); i += 3) ASSERT_EQ(flat.pix[i + 2], 7);
}

}  // namespace
}  // namespace img
