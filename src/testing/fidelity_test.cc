#include "testing/fidelity.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/paths.h"
#include "testing/test_jpeg.h"
#include "testing/test_util.h"

namespace fidelity {
namespace {

// A picture whose every pixel differs: red counts x, green counts y.
Raster Numbered(int w, int h) {
  Raster r;
  r.width = w;
  r.height = h;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      r.rgba.insert(r.rgba.end(), {uint8_t(x), uint8_t(y), 0, 255});
    }
  }
  return r;
}

std::pair<int, int> At(const Raster& r, int x, int y) {
  const uint8_t* p = &r.rgba[(size_t(y) * r.width + x) * 4];
  return {p[0], p[1]};
}

Raster Decoded(const std::string& jpeg) {
  auto info = ReadImage(jpeg);
  EXPECT_TRUE(info.has_value()) << info.error().text();
  return info->pixels.at(0);
}

// A photo-like picture: gradients, edges and fine texture.
testing_util::Samples Scene(int x, int y) {
  const uint8_t texture = uint8_t(((x * 7 + y * 13) % 17) * 6);
  const uint8_t edge = (x / 24 + y / 24) % 2 ? 200 : 40;
  return {uint8_t(x + texture), uint8_t(y), edge, 0};
}

TEST(SsimTest, EqualPicturesScoreOne) {
  const Raster a = Decoded(testing_util::EncodeJpeg(96, 64, 3, Scene, 90));
  auto s = Ssim(a, a);
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_NEAR(*s, 1.0, 1e-9);
}

// Degrees of loss score in order, each in the range a viewer's eye would
// put it: a fine encoding is close to the original, a coarse one clearly
// below, a flat grey picture (no structure left) lowest.
TEST(SsimTest, LossScoresBelowOneInOrder) {
  const Raster original =
      Decoded(testing_util::EncodeJpeg(96, 64, 3, Scene, 100));
  const Raster fine = Decoded(testing_util::EncodeJpeg(96, 64, 3, Scene, 90));
  const Raster coarse = Decoded(testing_util::EncodeJpeg(96, 64, 3, Scene, 5));
  const Raster grey = Decoded(testing_util::EncodeJpeg(96, 64, 3, [](int, int) {
    return testing_util::Samples{128, 128, 128};
  }));
  const double sFine = *Ssim(original, fine);
  const double sCoarse = *Ssim(original, coarse);
  const double sGrey = *Ssim(original, grey);
  EXPECT_GT(sFine, 0.95);
  EXPECT_LT(sFine, 1.0);
  EXPECT_GT(sCoarse, 0.2);
  EXPECT_LT(sCoarse, 0.8);
  EXPECT_LT(sGrey, 0.4);
  EXPECT_GT(sFine, sCoarse);
  EXPECT_GT(sCoarse, sGrey);
}

// A picture that differs only where it is transparent still scores lower
// when its transparency changed.
TEST(SsimTest, ChangedTransparencyScoresLower) {
  Raster a = Numbered(40, 30);
  Raster b = a;
  a.hasAlpha = b.hasAlpha = true;
  for (size_t i = 3; i < b.rgba.size(); i += 8) b.rgba[i] = 0;
  auto s = Ssim(a, b);
  ASSERT_TRUE(s.has_value());
  EXPECT_LT(*s, 0.5);
}

TEST(SsimTest, SizeMismatchIsAnErrorNamingBothSizes) {
  auto s = Ssim(Numbered(4, 2), Numbered(2, 4));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), "size mismatch: 4x2 against 2x4");
}

// For each orientation: the upright size and which stored pixel is shown
// at the upright picture's top-left and top-right corners.
TEST(OrientTest, EveryOrientationTurnsTheStoredPixels) {
  struct Case {
    int orientation;
    int w, h;
    std::pair<int, int> topLeft, topRight;
  };
  // The stored picture is 3 wide and 2 high.
  const Case cases[] = {
      {1, 3, 2, {0, 0}, {2, 0}}, {2, 3, 2, {2, 0}, {0, 0}},
      {3, 3, 2, {2, 1}, {0, 1}}, {4, 3, 2, {0, 1}, {2, 1}},
      {5, 2, 3, {0, 0}, {0, 1}}, {6, 2, 3, {0, 1}, {0, 0}},
      {7, 2, 3, {2, 1}, {2, 0}}, {8, 2, 3, {2, 0}, {2, 1}},
  };
  for (const Case& c : cases) {
    const Raster r = Orient(Numbered(3, 2), c.orientation);
    EXPECT_EQ(r.width, c.w) << c.orientation;
    EXPECT_EQ(r.height, c.h) << c.orientation;
    EXPECT_EQ(At(r, 0, 0), c.topLeft) << c.orientation;
    EXPECT_EQ(At(r, r.width - 1, 0), c.topRight) << c.orientation;
  }
}

TEST(ResizeTest, AveragesBlocks) {
  Raster r = Numbered(4, 2);
  const Raster half = ResizeTo(r, 2, 1);
  ASSERT_EQ(half.width, 2);
  ASSERT_EQ(half.height, 1);
  // Red 0,1 / 2,3 and green 0,1 average with rounding up at .5.
  EXPECT_EQ(At(half, 0, 0), (std::pair{1, 1}));
  EXPECT_EQ(At(half, 1, 0), (std::pair{3, 1}));
}

Raster Filled(int w, int h, std::array<uint8_t, 4> rgba) {
  Raster r;
  r.width = w;
  r.height = h;
  for (int i = 0; i < w * h; ++i)
    r.rgba.insert(r.rgba.end(), rgba.begin(), rgba.end());
  return r;
}

std::array<uint8_t, 4> Pixel(const Raster& r, int x, int y) {
  const uint8_t* p = &r.rgba[(size_t(y) * r.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

// A 4x2 canvas: an opaque red frame, a half-transparent blue one blended over
// its right half and then cleared, an opaque green pixel put in without
// blending over the cleared place.
TEST(ComposeWebpFramesTest, PlacesBlendsAndDisposes) {
  ImageInfo info;
  info.width = 4;
  info.height = 2;
  info.frames = 3;
  info.webpFrames = {{0, 0, 4, 2, true, false},
                     {2, 0, 2, 2, true, true},
                     {2, 1, 1, 1, false, false}};
  auto shown = ComposeWebpFrames(
      info, {Filled(4, 2, {255, 0, 0, 255}), Filled(2, 2, {0, 0, 255, 128}),
             Filled(1, 1, {0, 255, 0, 255})});
  ASSERT_TRUE(shown.has_value()) << shown.error().text();
  ASSERT_EQ(shown->size(), 3u);
  EXPECT_EQ(Pixel((*shown)[0], 3, 1), (std::array<uint8_t, 4>{255, 0, 0, 255}));
  EXPECT_FALSE((*shown)[0].hasAlpha);
  EXPECT_EQ(Pixel((*shown)[1], 1, 0), (std::array<uint8_t, 4>{255, 0, 0, 255}));
  EXPECT_EQ(Pixel((*shown)[1], 2, 0),
            (std::array<uint8_t, 4>{127, 0, 128, 255}));
  // The blue frame was cleared: transparent but for the green pixel.
  EXPECT_EQ(Pixel((*shown)[2], 3, 0), (std::array<uint8_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(Pixel((*shown)[2], 2, 1), (std::array<uint8_t, 4>{0, 255, 0, 255}));
  EXPECT_TRUE((*shown)[2].hasAlpha);

  auto fewer = ComposeWebpFrames(info, {Filled(4, 2, {0, 0, 0, 255})});
  ASSERT_FALSE(fewer.has_value());
  EXPECT_EQ(fewer.error().text(), "1 pictures for 3 frames");
  auto wrongSize = ComposeWebpFrames(
      info, {Filled(4, 2, {}), Filled(2, 1, {}), Filled(1, 1, {})});
  ASSERT_FALSE(wrongSize.has_value());
  EXPECT_EQ(wrongSize.error().text(),
            "frame 2: a 2x1 picture for a 2x2 frame at 2,0");
}

TEST(ExifOrientationTest, ReadsBothByteOrders) {
  // A TIFF header, one IFD entry (Orientation, SHORT, 1 value).
  const std::string ii(
      "II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0\x06\0\0\0", 22);
  const std::string mm(
      "MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x08\0\0", 22);
  EXPECT_EQ(ExifOrientation(ii), 6);
  EXPECT_EQ(ExifOrientation(std::string("Exif\0\0", 6) + mm), 8);
  std::string outOfRange = ii;
  outOfRange[18] = 9;
  EXPECT_EQ(ExifOrientation(outOfRange), 0);
  EXPECT_EQ(ExifOrientation(ii.substr(0, 15)), 0);
  EXPECT_EQ(ExifOrientation("not a TIFF"), 0);
}

// A profile split over APP2 segments is put together in their sequence
// order, whatever order they come in.
TEST(ReadImageTest, JoinsProfileSegmentsInSequence) {
  auto app2 = [](int seq, std::string_view part) {
    std::string data = std::string("ICC_PROFILE\0", 12) + char(seq) + char(2);
    data += part;
    const size_t len = data.size() + 2;
    return std::string("\xFF\xE2") + char(len >> 8) + char(len & 0xFF) + data;
  };
  const std::string jpeg = testing_util::EncodeTestJpeg(16, 16);
  const std::string withProfile = jpeg.substr(0, 2) + app2(2, "second") +
                                  app2(1, "first ") + jpeg.substr(2);
  auto info = ReadImage(withProfile);
  ASSERT_TRUE(info.has_value()) << info.error().text();
  EXPECT_EQ(info->icc, "first second");
  EXPECT_EQ(info->orientation, 0);
  EXPECT_EQ(info->frames, 1);
}

TEST(ReadImageTest, RefusesOtherData) {
  EXPECT_FALSE(ReadImage("BM\0\0").has_value());
  auto cut = ReadImage(testing_util::EncodeTestJpeg(64, 64).substr(0, 300));
  EXPECT_FALSE(cut.has_value());
}

// Real files: what each one is known to hold.
TEST(ReadImageTest, CorpusFiles) {
  struct Case {
    const char* file;
    const char* format;
    int w, h, orientation, orientedW, orientedH;
    bool icc;
    int frames;
  };
  const Case cases[] = {
      {"jpeg/small_orient6_450x600_mm.jpg", "jpg", 450, 600, 6, 600, 450, true,
       1},
      {"jpeg/big_leica_t_4928x3264_16mp_orient8.jpg", "jpg", 4928, 3264, 8,
       3264, 4928, false, 1},
      {"jpeg/small_xmp_only_no_exif_425x120.jpg", "jpg", 425, 120, 0, 425, 120,
       false, 1},
      {"png/photo_640x513_rgba_iccp_exif.png", "png", 640, 513, 1, 640, 513,
       true, 1},
      // Its profile is one libpng refuses to hand over.
      {"png/drawing_724x1024_rgb16_iccp_gama.png", "png", 724, 1024, 0, 724,
       1024, true, 1},
      {"png/logo_306x275_rgba_nochunks.png", "png", 306, 275, 0, 306, 275,
       false, 1},
      {"gif/anim_48x22_23f_invalid_xmp.gif", "gif", 48, 22, 0, 48, 22, false,
       23},
      {"broken/real_photo.webp", "webp", 0, 0, 0, 0, 0, false, 1},
  };
  for (const Case& c : cases) {
    const std::string path = testing_util::CorpusPath(c.file);
    if (!std::filesystem::exists(platform::ToFsPath(path))) {
      GTEST_SKIP() << "corpus not found: " << path;
    }
    auto info = ReadImage(testing_util::ReadFileOrDie(path));
    ASSERT_TRUE(info.has_value()) << c.file << ": " << info.error().text();
    EXPECT_EQ(info->format, c.format) << c.file;
    if (c.w > 0) {
      EXPECT_EQ(info->width, c.w) << c.file;
      EXPECT_EQ(info->height, c.h) << c.file;
      EXPECT_EQ(info->orientedWidth, c.orientedW) << c.file;
      EXPECT_EQ(info->orientedHeight, c.orientedH) << c.file;
    } else {
      EXPECT_GT(info->width, 0) << c.file;
    }
    EXPECT_EQ(info->orientation, c.orientation) << c.file;
    EXPECT_EQ(!info->icc.empty(), c.icc) << c.file;
    EXPECT_EQ(info->frames, c.frames) << c.file;
    if (info->format != "webp") {
      EXPECT_EQ(info->pixels.size(), size_t(c.frames)) << c.file;
    }
  }
  // What an animation's timing and a PNG's colour chunks read as.
  const std::string gif =
      testing_util::CorpusPath("gif/anim_48x22_23f_invalid_xmp.gif");
  auto anim = ReadImage(testing_util::ReadFileOrDie(gif));
  ASSERT_TRUE(anim.has_value());
  EXPECT_EQ(anim->durationMs, 1610);
  EXPECT_EQ(anim->loops, 0);
  auto chart = ReadImage(testing_util::ReadFileOrDie(
      testing_util::CorpusPath("png/chart_744x397_palette_trns_srgb.png")));
  ASSERT_TRUE(chart.has_value());
  EXPECT_EQ(chart->colourChunks, "sRGB,gAMA");
  EXPECT_EQ(chart->loops, -1);

  // The fixture of the pipeline tests: three frames.
  auto apng = ReadImage(testing_util::ReadFileOrDie(
      testing_util::TestDataPath("pipeline/animated.png")));
  ASSERT_TRUE(apng.has_value());
  EXPECT_EQ(apng->frames, 3);
}

}  // namespace
}  // namespace fidelity
