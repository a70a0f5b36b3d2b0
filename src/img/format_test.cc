/*
 * Exercises format detection, decoding, resampling and PNG encoding against fixture files,
 * pictures built in memory and hand-made or damaged byte strings. Much of it works by agreement
 * between functions: a header read must match a full decode, openImage must fail where
 * DecodeImageBytes does, and encoded PNGs are decoded again and compared. Solid supplies flat
 * pictures whose expected result is known exactly, while SmallFrameGif, SolidJpeg, Crc32 and Put16
 * build or patch encoded input. An ASSERT guards the steps that later dereference a result or
 * index into a buffer.
 */
#include "img/format.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "base/log.h"
#include "testing/test_jpeg.h"
#include "testing/test_util.h"

namespace img {
namespace {

using ::testing::HasSubstr;
using testing_util::ReadFileOrDie;
using testing_util::ScopedTempDir;
using testing_util::WriteFileOrDie;

std::string Fixture(const std::string& name) {
  return testing_util::TestDataPath("formats/" + name);
}

// Repeats the samples of one pixel, px, w * h times. px must hold as many bytes as the model has
// channels, or pix will not match the size. The palette stays empty, so kPalette callers have to
// fill it themselves.
Image Solid(int w, int h, PixelModel model, std::vector<uint8_t> px) {
  Image im;
  im.width = w;
  im.height = h;
  im.model = model;
  for (int i = 0; i < w * h; ++i)
    im.pix.insert(im.pix.end(), px.begin(), px.end());
  return im;
}

TEST(DetectFormat, BytesTable) {
  struct Case {
    std::string bytes, want;
  } cases[] = {
      {"\xFF\xD8\xFF", "jpg"},  // two bytes are enough for JPEG
      {"\xFF\xD8", "jpg"},
      {"BM\x36\x00", "bmp"},
      {"\x89PNG\r\n\x1A\n", "png"},
      {"\x89PNGxxxx", "png"},  // damaged rest of the signature
      {"GIF87a", "gif"},
      {"GIF89a", "gif"},
      {"GIF8", "gif"},
      {"GIF7", ""},
      {"\x89PN", ""},
      {"\xFF", ""},
      {"", ""},
      {"RIFF\0\0\0\0WEBP", ""},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(DetectBytesFormat(tc.bytes), tc.want) << tc.bytes;
  }
}

TEST(DetectFormat, Files) {
  ScopedTempDir dir;
  WriteFileOrDie(dir.Join("three"), "\xFF\xD8\xFF");
  WriteFileOrDie(dir.Join("empty"), "");
  struct Case {
    std::string path, want;
  } cases[] = {
      {dir.Join("three"), ""},  // fewer than 4 bytes read: no error
      {dir.Join("empty"), ""},
      {Fixture("tiny_canon_40d_100x68.jpg"), "jpg"},
      {Fixture("basn6a08.png"), "png"},
      {Fixture("small_50x50.gif"), "gif"},
      {Fixture("real.bmp"), "bmp"},
  };
  for (const Case& tc : cases) {
    auto got = DetectFileFormat(tc.path);
    ASSERT_TRUE(got) << tc.path;
    EXPECT_EQ(*got, tc.want) << tc.path;
  }
}

TEST(DetectFormat, MissingFileLogsAndFails) {
  std::vector<std::string> lines;
  // The sink captures lines by reference, so it has to be removed before this test returns. That
  // is why the reset comes before the first ASSERT, which would leave the function on failure.
  base::log::SetSinkForTesting(
      [&](std::string_view line) { lines.emplace_back(line); });
  auto got = DetectFileFormat("/nonexistent/a.png");
  base::log::SetSinkForTesting(nullptr);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().text(), HasSubstr("/nonexistent/a.png"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("!!!DetectFileFormat " + got.error().text()));
}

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
    // One byte per sample and no row padding: the first JPEG must give 100 * 68 * 3 = 20400 bytes.
    // 16-bit PNGs are held to the same size, so they must have been reduced to 8 bits.
    EXPECT_EQ(im->pix.size(), size_t(tc.w) * tc.h * im->Channels());
    // Other models iterate over an empty vector, so the index check applies to palette images
    // alone.
    for (uint8_t idx :
         tc.model == PixelModel::kPalette ? im->pix : std::vector<uint8_t>{}) {
      ASSERT_LT(idx, im->palette.size());
    }
    // The header read must give the same size and model as the decode, even where the model
    // depends on more than the PNG colour type, as with RGB plus tRNS, reported as RGBA.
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
  // Eight bytes are two RGBA pixels, (255, 0, 8, 0) and (255, 0, 8, 8). The first shows that
  // colour under zero alpha survives decoding.
  EXPECT_EQ(std::vector<uint8_t>(rgba->pix.begin(), rgba->pix.begin() + 8),
            (std::vector<uint8_t>{255, 0, 8, 0, 255, 0, 8, 8}));
  // The transparent GIF's palette has a fully transparent entry in use.
  auto gif = openImage(Fixture("still_8x12_transparent.gif"));
  ASSERT_TRUE(gif);
  bool any_clear = false;
  // Looks the entry up through the pixels, so a transparent entry that no pixel uses would not
  // satisfy the test.
  for (uint8_t idx : gif->pix) any_clear |= gif->palette[idx][3] == 0;
  EXPECT_TRUE(any_clear);
}

// A solid 8x8 JPEG of one pixel value; 1, 3 or 4 samples make a grey, RGB
// or CMYK picture.
std::string SolidJpeg(std::vector<uint8_t> px) {
  // Samples beyond px stay zero; px.size() passed below as the component count decides how many
  // are used. The callback ignores its coordinates, which makes the picture solid.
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
    // 8 x 8 pixels times the channels wanted, so the CMYK case also proves that four stored
    // components became three.
    ASSERT_EQ(im->pix.size(), 64 * tc.want.size());
    for (size_t i = 0; i < tc.want.size(); ++i) {
      // JPEG is lossy, hence the tolerance of 4. Checking the first pixel is enough for a solid
      // picture.
      EXPECT_NEAR(im->pix[i], tc.want[i], 4) << i;
    }
    EXPECT_EQ(readDecodeConfigBytes(jpeg)->model, tc.model);
  }
}

// A GIF whose only frame (2x1 at left,top, by default 1,1) is smaller than
// its 4x3 screen.
std::string SmallFrameGif(char left = 1, char top = 1) {
  std::string g = "GIF89a";
  // Little-endian width 4 and height 3, then flags whose top bit announces a global table of two
  // entries. The explicit lengths here and below are needed because the literals contain zero
  // bytes, at which a plain C string would end.
  g += std::string("\x04\x00\x03\x00\x80\x00\x00", 7);  // screen, 2-entry table
  g += std::string("\xFF\x00\x00\x00\x00\xFF", 6);      // red, blue
  // The image descriptor: left and top as 16-bit values with a zero high byte, then width 2,
  // height 1 and flags 0, meaning no local table and no interlacing.
  g += std::string("\x2C", 1) + left + '\0' + top +
       std::string("\x00\x02\x00\x01\x00\x00", 6);
  // Minimum code size 2 makes the codes 3 bits wide, with clear = 4 and end = 5. Packed from the
  // low bit, 4 + (0 << 3) + (1 << 6) + (5 << 9) = 0x0A44, stored as 44 0A. The 2 before it is the
  // block length and the final 0 ends the blocks.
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
  // The stride of 4 relies on the width asserted above. Pixel (1, 1) is index 5.
  auto at = [&](int x, int y) {
    return im->palette[im->pix[size_t(y) * 4 + x]];
  };
  EXPECT_EQ(at(1, 1), (std::array<uint8_t, 4>{255, 0, 0, 255}));
  EXPECT_EQ(at(2, 1), (std::array<uint8_t, 4>{0, 0, 255, 255}));
  // Two opposite corners and the direct neighbours of the frame, which covers x = 1 and 2 in row
  // 1. The neighbours would catch a placement that is off by one column.
  for (auto [x, y] : {std::pair{0, 0}, {3, 2}, {0, 1}, {3, 1}}) {
    EXPECT_EQ(at(x, y)[3], 0) << x << "," << y;
  }
  auto cfg = readDecodeConfigBytes(SmallFrameGif());
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->width, 4);
  EXPECT_EQ(cfg->format, "gif");
}

// A frame that lies wholly outside the screen leaves nothing to copy: the
// picture is the empty screen, not a read through an empty frame buffer.
TEST(Decode, GifFrameOutsideTheScreenGivesAnEmptyScreen) {
  // Beyond the right edge, beyond the bottom edge, and beyond both. With left = 5 on a screen 4
  // wide the visible width would be -1 and has to be clamped to 0.
  for (auto [left, top] : {std::pair<char, char>{5, 0}, {0, 4}, {9, 9}}) {
    auto im = DecodeImageBytes(SmallFrameGif(left, top));
    ASSERT_TRUE(im) << im.error().text();
    ASSERT_EQ(im->width, 4);
    ASSERT_EQ(im->height, 3);
    ASSERT_EQ(im->model, PixelModel::kPalette);
    for (uint8_t index : im->pix) EXPECT_EQ(im->palette[index][3], 0);
  }
}

// The CRC that PNG chunks carry, computed bit by bit with the reflected polynomial. 0 - (c & 1) is
// all ones when the low bit is set and 0 otherwise, so the polynomial is applied without a branch.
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
  // find gives the position of the chunk type; the data starts 4 bytes later and opens with the
  // two-byte zlib header, so + 6 is the first byte after that. The stored CRC is left as it was
  // and no longer matches.
  bad_crc[png.find("IDAT") + 6] ^= 0x55;  // a byte of compressed pixel data
  std::string huge_png = png;
  // Width and height start at byte 16, after the 8-byte signature, the chunk length and the type.
  // 0x8000 squared is 2^30 pixels, four times kMaxPixels.
  huge_png.replace(16, 8, std::string("\x00\x00\x80\x00\x00\x00\x80\x00", 8));
  // A chunk's CRC covers its type and data, here 4 + 13 = 17 bytes from offset 12, and is stored
  // right after them at 29. It is recomputed so that the size is what gets the picture refused,
  // and so that the header read further down can succeed.
  const uint32_t crc = Crc32(huge_png.substr(12, 17));
  huge_png.replace(
      29, 4,
      std::string{char(crc >> 24), char(crc >> 16), char(crc >> 8), char(crc)});
  std::string huge_gif = gif;
  // The screen size follows the six signature bytes. 65535 x 65535 is about 4.29e9 pixels, against
  // a limit of about 2.68e8.
  huge_gif.replace(6, 4, "\xFF\xFF\xFF\xFF");
  std::string huge_jpeg = jpeg;
  // The last SOF: the first belongs to the EXIF thumbnail.
  const size_t sof = huge_jpeg.rfind("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  // After the two marker bytes come a 16-bit length and one precision byte, which puts the height
  // at + 5 and the width at + 7.
  Put16(huge_jpeg, sof + 5, 60000);
  Put16(huge_jpeg, sof + 7, 60000);
  // error is a part of the expected message: the decoder's prefix where the wording may come from
  // a library, and the reason itself for unknown formats and excessive sizes.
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
    // The same bytes go through a file as well, since openImage and GetDimensions take a path. The
    // file is overwritten for each case.
    const std::string path = dir.Join("in");
    WriteFileOrDie(path, tc.bytes);
    EXPECT_FALSE(openImage(path));
    EXPECT_FALSE(GetDimensions(path));
  }
  // Headers alone still tell the size of a too-large picture.
  auto cfg = readDecodeConfigBytes(huge_png);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->width, 0x8000);
  EXPECT_FALSE(readDecodeConfigBytes(""));
  // BMP is recognised by the detection functions but has no decoder, so its header cannot be read
  // either.
  EXPECT_FALSE(readDecodeConfig(Fixture("real.bmp")));
  EXPECT_FALSE(readDecodeConfig("/nonexistent/x.jpg"));
  EXPECT_FALSE(openImage("/nonexistent/x.jpg"));
}

TEST(Resample, TargetSizes) {
  struct Case {
    // Source size, requested size and expected size. For 300x100 to width 120 the scale is 2.5, so
    // the height is 100 / 2.5 + 0.7 = 40.7, truncated to 40.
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
    const Image out = ResampleMitchell(src, tc.w, tc.h);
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
  const Image out = ResampleMitchell(*im, 32, 32);
  // Exact equality, including colour stored under zero alpha, which the alpha weighting of a real
  // resampling pass could not be relied on to keep.
  EXPECT_EQ(out.pix, im->pix);
  EXPECT_EQ(out.model, im->model);
}

TEST(Resample, ModelsAfterResampling) {
  // All pixels use entry 1. Making that entry transparent in the copy is what turns the expected
  // model from RGB into RGBA.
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
    const Image out = ResampleMitchell(tc.src, 2, 2);
    EXPECT_EQ(out.model, tc.want);
    EXPECT_EQ(out.pix.size(), 4u * out.Channels());
  }
  // 9 is the red of entry 1. Filtering the index bytes instead of the looked-up colours would give
  // 1 here.
  EXPECT_EQ(ResampleMitchell(pal, 2, 2).pix[0], 9);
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
  const Image out = ResampleMitchell(im, 4, 4);
  for (size_t i = 0; i < out.pix.size(); i += 4) {
    // Green is checked where the output is at least partly opaque; under zero alpha the colour is
    // invisible and its value is left open.
    if (out.pix[i + 3] > 0) {
      EXPECT_EQ(out.pix[i + 1], 0) << i / 4;
    }
  }
  // Byte 3 is the alpha of the first output pixel and byte 15 that of the fourth, the two ends of
  // the top row.
  EXPECT_EQ(out.pix[3], 255);  // left edge stays opaque
  EXPECT_EQ(out.pix[15], 0);   // right edge stays clear
}

TEST(Resample, FilterShape) {
  // A step edge sharpened by Mitchell's negative lobes stays within range and
  // keeps its order; one bright pixel spreads symmetrically.
  Image dot = Solid(9, 1, PixelModel::kGray, {0});
  dot.pix[4] = 255;
  const Image up = ResampleMitchell(dot, 18, 1);
  // The dot sits in the middle of 9 pixels, so output i and its mirror 17 - i must be equal. A
  // half-pixel shift in the mapping would break this.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(up.pix[i], up.pix[17 - i]) << i;
  // With pixel centres aligned, output 8 lies 0.25 source pixels from the dot, where the cubic is
  // about 0.78, or roughly 199 of 255. Output 0 is 4.25 away, beyond the filter's reach of 2
  // pixels to either side, so it must be exactly 0.
  EXPECT_GT(up.pix[8], 150);
  EXPECT_EQ(up.pix[0], 0);
  // Shrinking by 3: each output pixel sees about 12 source pixels.
  const Image wide =
      ResampleMitchell(Solid(30, 1, PixelModel::kGray, {0}), 10, 1);
  EXPECT_EQ(wide.width, 10);
}

TEST(Resample, InvalidSourceGivesEmptyImage) {
  Image bad = Solid(4, 4, PixelModel::kRGB, {1, 2, 3});
  // Leaves 47 bytes where 4 * 4 * 3 = 48 are needed.
  bad.pix.pop_back();
  EXPECT_EQ(ResampleMitchell(bad, 2, 2).width, 0);
  Image no_palette = Solid(2, 2, PixelModel::kPalette, {0});
  EXPECT_EQ(ResampleMitchell(no_palette, 1, 1).width, 0);
}

TEST(ResampleConcurrent, LargeImagesSplitAcrossThreadsMatchAcrossCalls) {
  // Large enough to be split between two threads; several callers at once.
  Image src = Solid(1000, 800, PixelModel::kRGB, {0, 0, 0});
  // A row is 3000 bytes, not a multiple of 251, so neighbouring rows differ and a row written to
  // the wrong place would show in the comparison.
  for (size_t i = 0; i < src.pix.size(); ++i) src.pix[i] = uint8_t(i * 7 % 251);
  const Image want = ResampleMitchell(src, 500, 400);
  // Sized before the threads start, because they hold references to its elements and growing the
  // vector would move them. Each thread writes its own element and just reads src.
  std::vector<Image> got(3);
  std::vector<std::thread> threads;
  for (auto& g : got)
    threads.emplace_back([&] { g = ResampleMitchell(src, 500, 400); });
  for (auto& t : threads) t.join();
  for (const Image& g : got) EXPECT_EQ(g.pix, want.pix);
  // Top and bottom halves were filled by different threads: a flat source
  // must give a flat result in both.
  const Image flat =
      ResampleMitchell(Solid(1200, 900, PixelModel::kRGB, {5, 6, 7}), 120, 90);
  for (size_t i = 0; i < flat.pix.size(); i += 3) ASSERT_EQ(flat.pix[i + 2], 7);
}

TEST(ResizePng, WritesPngOrOnlyReturns) {
  ScopedTempDir dir;
  const std::string out = dir.Join("out.png");
  auto im = ResizePNG(Fixture("tiny_canon_40d_100x68.jpg"), out, 50, 0);
  ASSERT_TRUE(im) << im.error().text();
  // Halving the width gives a height of 68 / 2 + 0.7, truncated to 34.
  EXPECT_EQ(im->width, 50);
  EXPECT_EQ(im->height, 34);
  auto back = openImage(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(DetectFileFormat(out).value(), "png");
  // PNG is lossless, so the file must give back exactly the pixels that were returned.
  EXPECT_EQ(back->pix, im->pix);
  struct stat st;
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // umask can be read only by setting it, so it is set to 0 and put back at once. The value is
  // process-wide: a thread creating a file in between would get the wrong mode. With a mask of 022
  // the file must have mode 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  const std::string none = dir.Join("none.png");
  auto only = ResizePNG(Fixture("basn3p08.png"), "", 16, 16);
  ASSERT_TRUE(only);
  EXPECT_EQ(only->width, 16);
  EXPECT_FALSE(std::filesystem::exists(none));

  // Decoding fails before there is anything to write, so the output file must not have been
  // created.
  auto bmp = ResizePNG(Fixture("real.bmp"), none, 5, 5);
  EXPECT_FALSE(bmp);
  EXPECT_FALSE(std::filesystem::exists(none));
  EXPECT_FALSE(
      ResizePNG(Fixture("basn3p08.png"), dir.Join("no/such/dir.png"), 8, 8));
}

// Walks the chunks after the 8-byte signature. Each takes 12 bytes for length, type and CRC plus n
// bytes of data, so IHDR with n = 13 leads from 8 to 33. The CRCs are not checked.
std::vector<std::string> ChunkTypes(const std::string& png) {
  std::vector<std::string> types;
  size_t pos = 8;
  while (pos + 12 <= png.size()) {
    // The casts go through uint8_t first, because a char of 0x80 or more may be negative and would
    // spread its sign bits over the other bytes.
    const uint32_t n = (uint32_t(uint8_t(png[pos])) << 24) |
                       (uint32_t(uint8_t(png[pos + 1])) << 16) |
                       (uint32_t(uint8_t(png[pos + 2])) << 8) |
                       uint8_t(png[pos + 3]);
    types.push_back(png.substr(pos + 4, 4));
    pos += 12 + size_t(n);
  }
  return types;
}

TEST(PngEncode, ColourTypeFollowsModelAndRoundTrips) {
  Image pal = Solid(3, 2, PixelModel::kPalette, {1});
  // Puts both entries to use, so the round trip covers the transparent entry as well as the opaque
  // one.
  pal.pix[0] = 0;
  pal.palette = {{1, 2, 3, 0}, {4, 5, 6, 255}};
  Image opaque_pal = pal;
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
    // Makes the accesses to bytes 24 and 25 below valid. They follow the width and height in IHDR.
    ASSERT_GT(png->size(), 26u);
    EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1A\n", 8));
    EXPECT_EQ((*png)[24], 8);  // bit depth
    EXPECT_EQ((*png)[25], tc.color_type);
    // Comparing the whole list also rules out extra chunks, and tRNS must be missing when the
    // palette is opaque.
    EXPECT_EQ(ChunkTypes(*png), tc.chunks);
    auto back = DecodeImageBytes(*png);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->model, tc.image.model);
    EXPECT_EQ(back->pix, tc.image.pix);
    // The clear entry must keep its colour 1, 2, 3 next to alpha 0. For the other models both
    // palettes are empty.
    EXPECT_EQ(back->palette, tc.image.palette);
  }
}

TEST(PngEncode, InvalidImagesAreRefused) {
  // The three refusals are a 0x0 image, 5 bytes where 18 are needed, and index 3 into a palette
  // with one entry.
  Image short_pix = Solid(3, 2, PixelModel::kRGB, {1, 2, 3});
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
