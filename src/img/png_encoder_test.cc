/*
 * Checks PNG encoding and resizing by reading results back rather than by comparing whole files
 * with stored ones. The resize test compares the returned picture with the one decoded from the
 * written file, then covers an empty output path and failures. The encoder tests walk the chunk
 * list, look at fixed header offsets and decode the bytes again, so a picture must survive the
 * round trip with its model, pixels and palette.
 */
#include "img/png_encoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "img/decode.h"
#include "img/detect.h"
#include "img/image_test_util.h"
#include "img/resample.h"
#include "platform/files.h"
#include "platform/test_fixtures.h"
#include "testing/test_util.h"

namespace img {
namespace {

using ::testing::HasSubstr;
using testing_util::ReadFileOrDie;
using testing_util::ScopedTempDir;

TEST(ResizePng, WritesPngOrOnlyReturns) {
  ScopedTempDir dir;
  const std::string out = dir.Join("out.png");
  // Height 0 is derived from the width: the scale is 100 / 50 = 2, and 68 / 2 + 0.7 truncates to
  // 34.
  auto im = ResizePNG(Fixture("tiny_canon_40d_100x68.jpg"), out, 50, 0);
  ASSERT_TRUE(im) << im.error().text();
  EXPECT_EQ(im->width, 50);
  EXPECT_EQ(im->height, 34);
  auto back = openImage(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(DetectFileFormat(out).value(), "png");
  EXPECT_EQ(back->pix, im->pix);
  auto st = platform::Status(out);
  ASSERT_TRUE(st);
  // The mask is learned by replacing it, so it is put back at once; otherwise later files would be
  // created with mask 0.
  const uint32_t mask = platform::testing::SetCreationMask(0);
  platform::testing::SetCreationMask(mask);
  EXPECT_EQ(st->mode & 0777, 0666 & ~mask);

  const std::string none = dir.Join("none.png");
  auto only = ResizePNG(Fixture("basn3p08.png"), "", 16, 16);
  ASSERT_TRUE(only);
  EXPECT_EQ(only->width, 16);
  EXPECT_FALSE(std::filesystem::exists(none));

  // A failing call must not leave an output file behind, not even an empty one.
  auto bmp = ResizePNG(Fixture("real.bmp"), none, 5, 5);
  EXPECT_FALSE(bmp);
  EXPECT_FALSE(std::filesystem::exists(none));
  EXPECT_FALSE(
      ResizePNG(Fixture("basn3p08.png"), dir.Join("no/such/dir.png"), 8, 8));
}

std::vector<std::string> ChunkTypes(const std::string& png) {
  std::vector<std::string> types;
  // Chunks start after the 8-byte signature.
  size_t pos = 8;
  while (pos + 12 <= png.size()) {
    // Each byte goes through uint8_t first, since a negative char would sign-extend and spoil the
    // length.
    const uint32_t n = (uint32_t(uint8_t(png[pos])) << 24) |
                       (uint32_t(uint8_t(png[pos + 1])) << 16) |
                       (uint32_t(uint8_t(png[pos + 2])) << 8) |
                       uint8_t(png[pos + 3]);
    types.push_back(png.substr(pos + 4, 4));
    // Length, type and CRC take 12 bytes around the data: IHDR with 13 data bytes moves pos from 8
    // to 33.
    pos += 12 + size_t(n);
  }
  return types;
}

TEST(PngEncode, ColourTypeFollowsModelAndRoundTrips) {
  Image pal = Solid(3, 2, PixelModel::kPalette, {1});
  pal.pix[0] = 0;
  pal.palette = {{1, 2, 3, 0}, {4, 5, 6, 255}};
  Image opaque_pal = pal;
  // Only this alpha differs from pal, so the tRNS chunk must disappear.
  opaque_pal.palette[0][3] = 255;
  struct Case {
    std::string name;
    Image image;
    int color_type;
    std::vector<std::string> chunks;
  } cases[] = {
      {"gray",
       Solid(3, 2, PixelModel::kGray, {9}),
       0,
       {"IHDR", "IDAT", "IEND"}},
      {"gray alpha",
       Solid(3, 2, PixelModel::kGrayAlpha, {9, 100}),
       4,
       {"IHDR", "IDAT", "IEND"}},
      {"rgb",
       Solid(3, 2, PixelModel::kRGB, {1, 2, 3}),
       2,
       {"IHDR", "IDAT", "IEND"}},
      {"rgba",
       Solid(3, 2, PixelModel::kRGBA, {1, 2, 3, 4}),
       6,
       {"IHDR", "IDAT", "IEND"}},
      {"palette with alpha", pal, 3, {"IHDR", "PLTE", "tRNS", "IDAT", "IEND"}},
      {"opaque palette", opaque_pal, 3, {"IHDR", "PLTE", "IDAT", "IEND"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto png = PNGImageToBytes(tc.image);
    ASSERT_TRUE(png) << png.error().text();
    // Guards the reads below: signature 8, length 4, type 4, width and height 8 put the bit depth
    // at offset 24.
    ASSERT_GT(png->size(), 26u);
    EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1A\n", 8));
    EXPECT_EQ((*png)[24], 8);  // bit depth
    EXPECT_EQ((*png)[25], tc.color_type);
    EXPECT_EQ(ChunkTypes(*png), tc.chunks);
    auto back = DecodeImageBytes(*png);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->model, tc.image.model);
    EXPECT_EQ(back->pix, tc.image.pix);
    EXPECT_EQ(back->palette, tc.image.palette);
  }
}

TEST(PngEncode, InvalidImagesAreRefused) {
  Image short_pix = Solid(3, 2, PixelModel::kRGB, {1, 2, 3});
  // A 3x2 RGB picture needs 18 bytes.
  short_pix.pix.resize(5);
  Image bad_index = Solid(2, 2, PixelModel::kPalette, {3});
  bad_index.palette = {{0, 0, 0, 255}};
  for (const Image& im : {Image{}, short_pix, bad_index}) {
    auto png = PNGImageToBytes(im);
    ASSERT_FALSE(png);
    EXPECT_THAT(png.error().text(), HasSubstr("png:"));
  }
}

}  // namespace
}  // namespace img
