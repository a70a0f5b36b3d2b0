#include "img/decode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "img/image_test_util.h"
#include "testing/test_jpeg.h"
#include "testing/test_util.h"

namespace img {
namespace {

using ::testing::HasSubstr;
using testing_util::ReadFileOrDie;
using testing_util::ScopedTempDir;
using testing_util::WriteFileOrDie;

TEST(Decode, RealFilesAndTheirHeaders) {
  struct Case {
    std::string name;
    int w, h;
    PixelModel model;
    std::string format;
  } cases[] = {
      {"tiny_canon_40d_100x68.jpg", 100, 68, PixelModel::kRGB, "jpeg"},
      {"small_100x80_noexif.jpg", 100, 80, PixelModel::kRGB, "jpeg"},
      {"basn0g01.png", 32, 32, PixelModel::kGray, "png"},
      {"basn0g16.png", 32, 32, PixelModel::kGray, "png"},
      {"basi0g08.png", 32, 32, PixelModel::kGray, "png"},  // interlaced
      {"basn2c16.png", 32, 32, PixelModel::kRGB, "png"},
      {"basn3p08.png", 32, 32, PixelModel::kPalette, "png"},
      {"basn6a08.png", 32, 32, PixelModel::kRGBA, "png"},
      {"tbrn2c08.png", 32, 32, PixelModel::kRGBA, "png"},  // RGB + tRNS
      {"tbwn0g16.png", 32, 32, PixelModel::kGrayAlpha, "png"},
      {"still_8x12_transparent.gif", 8, 12, PixelModel::kPalette, "gif"},
      {"small_50x50.gif", 50, 50, PixelModel::kPalette, "gif"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto im = openImage(Fixture(tc.name));
    ASSERT_TRUE(im) << im.error().text();
    EXPECT_EQ(im->width, tc.w);
    EXPECT_EQ(im->height, tc.h);
    EXPECT_EQ(im->model, tc.model);
    EXPECT_EQ(im->pix.size(), size_t(tc.w) * tc.h * im->Channels());
    for (uint8_t idx :
         tc.model == PixelModel::kPalette ? im->pix : std::vector<uint8_t>{}) {
      ASSERT_LT(idx, im->palette.size());
    }
    auto cfg = readDecodeConfig(Fixture(tc.name));
    ASSERT_TRUE(cfg) << cfg.error().text();
    EXPECT_EQ(cfg->width, tc.w);
    EXPECT_EQ(cfg->height, tc.h);
    EXPECT_EQ(cfg->model, tc.model);
    EXPECT_EQ(cfg->format, tc.format);
    auto dims = GetDimensions(Fixture(tc.name));
    ASSERT_TRUE(dims);
    EXPECT_EQ(dims->width, tc.w);
    EXPECT_EQ(dims->height, tc.h);
  }
}

TEST(Decode, PixelValues) {
  // basn6a08 starts with a clear red-blue pixel, then its alpha rises.
  auto rgba = openImage(Fixture("basn6a08.png"));
  ASSERT_TRUE(rgba);
  EXPECT_EQ(std::vector<uint8_t>(rgba->pix.begin(), rgba->pix.begin() + 8),
            (std::vector<uint8_t>{255, 0, 8, 0, 255, 0, 8, 8}));
  // The transparent GIF's palette has a fully transparent entry in use.
  auto gif = openImage(Fixture("still_8x12_transparent.gif"));
  ASSERT_TRUE(gif);
  bool any_clear = false;
  for (uint8_t idx : gif->pix) any_clear |= gif->palette[idx][3] == 0;
  EXPECT_TRUE(any_clear);
}

// A solid 8x8 JPEG of one pixel value; 1, 3 or 4 samples make a grey, RGB
// or CMYK picture.
std::string SolidJpeg(std::vector<uint8_t> px) {
  testing_util::Samples samples{};
  std::copy(px.begin(), px.end(), samples.begin());
  return testing_util::EncodeJpeg(
      8, 8, static_cast<int>(px.size()),
      [samples](int, int) { return samples; }, 95);
}

TEST(Decode, JpegColourSpaces) {
  struct Case {
    std::string name;
    std::vector<uint8_t> stored, want;
    PixelModel model;
  } cases[] = {
      {"grey", {90}, {90}, PixelModel::kGray},
      {"rgb", {200, 40, 10}, {200, 40, 10}, PixelModel::kRGB},
      // libjpeg writes an Adobe marker with CMYK, so the values are stored
      // inverted: 255 means no ink. This is red.
      {"cmyk", {255, 0, 0, 255}, {255, 0, 0}, PixelModel::kRGB},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string jpeg = SolidJpeg(tc.stored);
    auto im = DecodeImageBytes(jpeg);
    ASSERT_TRUE(im) << im.error().text();
    ASSERT_EQ(im->model, tc.model);
    ASSERT_EQ(im->pix.size(), 64 * tc.want.size());
    for (size_t i = 0; i < tc.want.size(); ++i) {
      EXPECT_NEAR(im->pix[i], tc.want[i], 4) << i;
    }
    EXPECT_EQ(ReadDecodeConfigBytes(jpeg)->model, tc.model);
  }
}

// A GIF whose only frame (2x1 at left,top, by default 1,1) is smaller than
// its screen (by default 4x3). A frame declared larger than 2x1 has too few
// pixels in its data.
std::string SmallFrameGif(char left = 1, char top = 1, int screen_w = 4,
                          int screen_h = 3, int frame_w = 2, int frame_h = 1) {
  auto le16 = [](int v) {
    return std::string{static_cast<char>(v & 0xFF),
                       static_cast<char>((v >> 8) & 0xFF)};
  };
  std::string g = "GIF89a";
  g += le16(screen_w) + le16(screen_h);
  g += std::string("\x80\x00\x00", 3);              // 2-entry table
  g += std::string("\xFF\x00\x00\x00\x00\xFF", 6);  // red, blue
  g += std::string("\x2C", 1) + left + '\0' + top + '\0' + le16(frame_w) +
       le16(frame_h) + '\0';
  g += std::string("\x02\x02\x44\x0A\x00", 5);  // LZW: clear, 0, 1, end
  g += ";";
  return g;
}

TEST(Decode, GifFirstFrameIsPlacedOnTheScreen) {
  auto im = DecodeImageBytes(SmallFrameGif());
  ASSERT_TRUE(im) << im.error().text();
  ASSERT_EQ(im->width, 4);
  ASSERT_EQ(im->height, 3);
  ASSERT_EQ(im->model, PixelModel::kPalette);
  auto at = [&](int x, int y) {
    return im->palette[im->pix[size_t(y) * 4 + x]];
  };
  EXPECT_EQ(at(1, 1), (std::array<uint8_t, 4>{255, 0, 0, 255}));
  EXPECT_EQ(at(2, 1), (std::array<uint8_t, 4>{0, 0, 255, 255}));
  for (auto [x, y] : {std::pair{0, 0}, {3, 2}, {0, 1}, {3, 1}}) {
    EXPECT_EQ(at(x, y)[3], 0) << x << "," << y;
  }
  auto cfg = ReadDecodeConfigBytes(SmallFrameGif());
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->width, 4);
  EXPECT_EQ(cfg->format, "gif");
}

// A frame that lies wholly outside the screen leaves nothing to copy: the
// picture is the empty screen, not a read through an empty frame buffer.
TEST(Decode, GifFrameOutsideTheScreenGivesAnEmptyScreen) {
  for (auto [left, top] : {std::pair<char, char>{5, 0}, {0, 4}, {9, 9}}) {
    auto im = DecodeImageBytes(SmallFrameGif(left, top));
    ASSERT_TRUE(im) << im.error().text();
    ASSERT_EQ(im->width, 4);
    ASSERT_EQ(im->height, 3);
    ASSERT_EQ(im->model, PixelModel::kPalette);
    for (uint8_t index : im->pix) EXPECT_EQ(im->palette[index][3], 0);
  }
}

// A side of 0 in the screen takes the frame's extent, in the header read as
// in the decode, so that a size limit checked on the header holds for the
// picture; a frame above the pixel limit is refused whatever the screen.
TEST(Decode, GifEmptyScreenSidesAndHugeFrames) {
  struct Case {
    int screen_w, screen_h, frame_w, frame_h;
    int want_w, want_h;  // 0 when refused
  } cases[] = {
      {0, 0, 2, 1, 3, 2},         {4, 0, 2, 1, 4, 2},
      {0, 3, 2, 1, 3, 3},         {0, 0, 60000, 60000, 0, 0},  // 3.6e9 pixels
      {4, 3, 60000, 60000, 0, 0},
  };
  for (const Case& tc : cases) {
    const std::string gif =
        SmallFrameGif(1, 1, tc.screen_w, tc.screen_h, tc.frame_w, tc.frame_h);
    SCOPED_TRACE(std::to_string(tc.screen_w) + "x" +
                 std::to_string(tc.screen_h) + " screen");
    auto im = DecodeImageBytes(gif);
    if (tc.want_w == 0) {
      ASSERT_FALSE(im);
      EXPECT_THAT(im.error().text(), HasSubstr("gif frame: image too large"));
      continue;
    }
    ASSERT_TRUE(im) << im.error().text();
    EXPECT_EQ(im->width, tc.want_w);
    EXPECT_EQ(im->height, tc.want_h);
    auto cfg = ReadDecodeConfigBytes(gif);
    ASSERT_TRUE(cfg) << cfg.error().text();
    EXPECT_EQ(cfg->width, tc.want_w);
    EXPECT_EQ(cfg->height, tc.want_h);
  }
  // The header of an empty screen with no frame at all is an error too.
  EXPECT_FALSE(ReadDecodeConfigBytes(std::string("GIF89a\0\0\0\0\0\0\0;", 14)));
}

// The entropy decoder reads ahead, so a file that lacks only its end marker
// runs out of data in its last row of blocks after all pixel data was read:
// it decodes whole. Data missing from any row is still an error, and a marker
// cutting a data segment short is corrupt data, not missing data.
TEST(Decode, JpegEndingEarly) {
  const std::string jpeg = ReadFileOrDie(Fixture("tiny_canon_40d_100x68.jpg"));
  auto whole = DecodeImageBytes(jpeg);
  ASSERT_TRUE(whole) << whole.error().text();
  const std::string no_eoi = jpeg.substr(0, jpeg.size() - 2);
  ASSERT_EQ(jpeg.substr(jpeg.size() - 2), "\xFF\xD9");
  auto decoded = DecodeImageBytes(no_eoi);
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(decoded->pix, whole->pix);

  struct Case {
    std::string name;
    size_t cut;
  } cut_short[] = {
      {"cut at 60 %", jpeg.size() * 6 / 10},
      {"cut in the last row of blocks", jpeg.size() - 12},
      {"cut in the header", 300},
  };
  for (const Case& tc : cut_short) {
    auto im = DecodeImageBytes(jpeg.substr(0, tc.cut));
    ASSERT_FALSE(im) << tc.name;
    EXPECT_THAT(im.error().text(), HasSubstr("jpeg: "));
  }
  auto corpus_cut =
      openImage(testing_util::CorpusPath("broken/truncated_60pct.jpg"));
  ASSERT_FALSE(corpus_cut);
  EXPECT_EQ(corpus_cut.error().text(), "jpeg: Premature end of JPEG file");

  // A real camera file whose data segment a marker ends early.
  auto corrupt = openImage(testing_util::CorpusPath(
      "broken/corrupt_premature_end_olympus_3648x2736.jpg"));
  ASSERT_TRUE(corrupt) << corrupt.error().text();
  EXPECT_EQ(corrupt->width, 3648);
  EXPECT_EQ(corrupt->height, 2736);
}

uint32_t Crc32(const std::string& bytes) {
  uint32_t c = 0xFFFFFFFF;
  for (unsigned char b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320 & (0 - (c & 1)));
  }
  return ~c;
}

// Sets a big-endian 16-bit field.
void Put16(std::string& s, size_t at, int v) {
  s[at] = char(v >> 8);
  s[at + 1] = char(v & 0xFF);
}

TEST(Decode, DamagedAndUnsupportedData) {
  const std::string jpeg = ReadFileOrDie(Fixture("tiny_canon_40d_100x68.jpg"));
  const std::string png = ReadFileOrDie(Fixture("basn3p08.png"));
  const std::string gif = ReadFileOrDie(Fixture("small_50x50.gif"));
  // Headers claiming more pixels than any decode may allocate.
  std::string bad_crc = png;
  bad_crc[png.find("IDAT") + 6] ^= 0x55;  // a byte of compressed pixel data
  std::string huge_png = png;
  huge_png.replace(16, 8, std::string("\x00\x00\x80\x00\x00\x00\x80\x00", 8));
  const uint32_t crc = Crc32(huge_png.substr(12, 17));
  huge_png.replace(
      29, 4,
      std::string{char(crc >> 24), char(crc >> 16), char(crc >> 8), char(crc)});
  std::string huge_gif = gif;
  huge_gif.replace(6, 4, "\xFF\xFF\xFF\xFF");
  std::string huge_jpeg = jpeg;
  // The last SOF: the first belongs to the EXIF thumbnail.
  const size_t sof = huge_jpeg.rfind("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  Put16(huge_jpeg, sof + 5, 60000);
  Put16(huge_jpeg, sof + 7, 60000);
  struct Case {
    std::string name, bytes, error;
  } cases[] = {
      {"bmp", ReadFileOrDie(Fixture("real.bmp")), "unknown format"},
      {"empty", "", "unknown format"},
      {"soi eoi only", ReadFileOrDie(Fixture("soi_eoi_only.jpg")), "jpeg"},
      {"jpeg cut short", jpeg.substr(0, jpeg.size() * 6 / 10), "jpeg"},
      {"jpeg header only", jpeg.substr(0, 700), "jpeg"},
      {"png cut in IDAT", png.substr(0, png.size() - 200), "png"},
      {"png bad crc in IDAT", bad_crc, "png"},
      {"gif cut in the frame", gif.substr(0, gif.size() / 2), "gif"},
      {"gif without image", gif.substr(0, 13) + ";", "gif"},
      {"png too large", huge_png, "too large"},
      {"gif too large", huge_gif, "too large"},
      {"jpeg too large", huge_jpeg, "too large"},
  };
  ScopedTempDir dir;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto im = DecodeImageBytes(tc.bytes);
    ASSERT_FALSE(im);
    EXPECT_THAT(im.error().text(), HasSubstr(tc.error));
    const std::string path = dir.Join("in");
    WriteFileOrDie(path, tc.bytes);
    EXPECT_FALSE(openImage(path));
    EXPECT_FALSE(GetDimensions(path));
  }
  // Headers alone still tell the size of a too-large picture.
  auto cfg = ReadDecodeConfigBytes(huge_png);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->width, 0x8000);
  EXPECT_FALSE(ReadDecodeConfigBytes(""));
  EXPECT_FALSE(readDecodeConfig(Fixture("real.bmp")));
  EXPECT_FALSE(readDecodeConfig("/nonexistent/x.jpg"));
  EXPECT_FALSE(openImage("/nonexistent/x.jpg"));
}

}  // namespace
}  // namespace img
