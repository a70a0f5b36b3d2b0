#include "img/png_resample.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "img/decode.h"
#include "img/image_test_util.h"
#include "img/png_encoder.h"
#include "img/resample.h"
#include "img/thumbnail.h"
#include "testing/test_util.h"

namespace img {
namespace {

using testing_util::ReadFileOrDie;
using testing_util::ScopedTempDir;
using testing_util::WriteFileOrDie;

std::string RowsFixture(const std::string& name) {
  return testing_util::TestDataPath("png_rows/" + name);
}

// A w x h picture of model with pseudo-random samples; alpha (when the model
// has it) is often 0 or 255, the cases the premultiplication treats apart.
Image Noise(int w, int h, PixelModel model, uint32_t seed) {
  Image im;
  im.width = w;
  im.height = h;
  im.model = model;
  im.pix.resize(size_t(w) * h * ChannelsOf(model));
  uint32_t s = seed;
  for (uint8_t& b : im.pix) {
    s = s * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(s >> 24);
  }
  if (HasAlpha(model)) {
    const int c = ChannelsOf(model);
    for (size_t i = c - 1; i < im.pix.size(); i += c) {
      if (im.pix[i] < 64) im.pix[i] = 0;
      if (im.pix[i] > 192) im.pix[i] = 255;
    }
  }
  return im;
}

// Feeds src to a RowResampler one row at a time.
base::Result<Image> ByRows(const Image& src, int w, int h) {
  base::Result<RowResampler> r =
      RowResampler::Make(src.width, src.height, src.model, src.palette, w, h);
  if (!r) return base::Unexpected(r.error());
  const size_t stride = size_t(src.width) * src.Channels();
  for (int y = 0; y < src.height; ++y) {
    RETURN_IF_ERROR(r->AddRow(&src.pix[y * stride]));
  }
  return r->Finish();
}

void ExpectSameImage(const Image& got, const Image& want,
                     const std::string& what) {
  EXPECT_EQ(got.width, want.width) << what;
  EXPECT_EQ(got.height, want.height) << what;
  EXPECT_EQ(got.model, want.model) << what;
  EXPECT_TRUE(got.pix == want.pix) << what << ": pixels differ";
}

TEST(RowResampler, MatchesWholePictureResamplingBitForBit) {
  Image palette = Noise(100, 60, PixelModel::kPalette, 7);
  for (int i = 0; i < 200; ++i) {
    palette.palette.push_back(
        {uint8_t(i), uint8_t(255 - i), uint8_t(i * 3), 255});
  }
  // Indices 200..255 are past the palette: opaque black in both.
  Image translucent = palette;
  translucent.palette[3][3] = 0;
  translucent.palette[9][3] = 128;
  struct Case {
    Image src;
    int w, h;
  } cases[] = {
      {Noise(37, 23, PixelModel::kGray, 1), 5, 4},
      {Noise(64, 50, PixelModel::kGrayAlpha, 2), 9, 7},
      {Noise(300, 200, PixelModel::kRGB, 3), 120, 80},
      {Noise(257, 130, PixelModel::kRGBA, 4), 120, 61},
      {Noise(200, 300, PixelModel::kRGB, 5), 13, 29},   // width not of 4s
      {Noise(9, 9, PixelModel::kRGBA, 6), 20, 15},      // enlarging
      {Noise(1, 50, PixelModel::kRGB, 8), 1, 7},        // one column
      {Noise(400, 3, PixelModel::kRGB, 9), 7, 1},       // taps past both ends
      {Noise(50, 300, PixelModel::kRGBA, 10), 50, 20},  // one axis kept
      {palette, 31, 19},
      {translucent, 31, 19},
      // The picture's own size: unchanged, a palette kept as it is.
      {Noise(23, 17, PixelModel::kGray, 12), 23, 17},
      {Noise(23, 17, PixelModel::kRGBA, 13), 23, 17},
      {palette, 100, 60},
  };
  for (const Case& tc : cases) {
    const std::string what = std::to_string(tc.src.width) + "x" +
                             std::to_string(tc.src.height) + " model " +
                             std::to_string(int(tc.src.model)) + " to " +
                             std::to_string(tc.w) + "x" + std::to_string(tc.h);
    base::Result<Image> want = ResampleMitchell(tc.src, tc.w, tc.h);
    base::Result<Image> got = ByRows(tc.src, tc.w, tc.h);
    ASSERT_TRUE(want) << what << ": " << want.error().text();
    ASSERT_TRUE(got) << what << ": " << got.error().text();
    ExpectSameImage(*got, *want, what);
  }
}

TEST(RowResampler, RefusesBadSizesAndRowCounts) {
  const Image src = Noise(8, 4, PixelModel::kRGB, 1);
  EXPECT_FALSE(RowResampler::Make(0, 4, PixelModel::kRGB, {}, 2, 2));
  EXPECT_FALSE(RowResampler::Make(8, 4, PixelModel::kRGB, {}, 2, 0));
  EXPECT_FALSE(
      RowResampler::Make(8, 4, PixelModel::kRGB, {}, 1 << 15, 1 << 15));
  EXPECT_FALSE(RowResampler::Make(8, 4, PixelModel::kPalette, {}, 2, 2));

  base::Result<RowResampler> r =
      RowResampler::Make(8, 4, PixelModel::kRGB, {}, 2, 2);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Finish()) << "no rows yet";
  for (int y = 0; y < 4; ++y) ASSERT_TRUE(r->AddRow(&src.pix[y * 24]));
  EXPECT_FALSE(r->AddRow(&src.pix[0])) << "a fifth row of four";
  base::Result<Image> out = r->Finish();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->width, 2);
}

// Target sizes for TargetSize: always the same, whatever the picture.
TargetSize Fixed(int w, int h) {
  return [w, h](int, int) { return std::make_pair(w, h); };
}

TEST(ResamplePngRows, MatchesDecodeAndResampleForEveryPixelModel) {
  const char* files[] = {
      "basn0g01.png",  // gray, 1 bit
      "basn0g08.png",  // gray
      "basn0g16.png",  // gray, 16 bits
      "tbbn0g04.png",  // gray, 4 bits, tRNS
      "basn4a08.png",  // gray + alpha
      "basn4a16.png",  // gray + alpha, 16 bits
      "basn3p04.png",  // palette, 4 bits
      "tbbn3p08.png",  // palette with tRNS
      "basn2c08.png",  // RGB
      "basn2c16.png",  // RGB, 16 bits
      "tbrn2c08.png",  // RGB with tRNS
      "basn6a08.png",  // RGBA
      "basn6a16.png",  // RGBA, 16 bits
  };
  const std::pair<int, int> sizes[] = {{7, 5}, {45, 40}, {32, 3}, {1, 1}};
  for (const char* name : files) {
    base::Result<Image> whole = openImage(RowsFixture(name));
    ASSERT_TRUE(whole) << name << ": " << whole.error().text();
    for (const auto& [w, h] : sizes) {
      const std::string what = std::string(name) + " to " + std::to_string(w) +
                               "x" + std::to_string(h);
      std::optional<base::Result<Image>> got =
          ResamplePngRows(RowsFixture(name), Fixed(w, h));
      ASSERT_TRUE(got.has_value()) << what;
      ASSERT_TRUE(*got) << what << ": " << got->error().text();
      base::Result<Image> want = ResampleMitchell(*whole, w, h);
      ASSERT_TRUE(want) << what;
      ExpectSameImage(**got, *want, what);
    }
  }
}

TEST(ResamplePngRows, ATargetOfThePicturesOwnSizeLeavesItUnchanged) {
  // A 32x32 1-bit gray picture (with a gamma chunk, and a damaged chunk after
  // the image data that neither path reads). Filtered, its black-and-white
  // edges would turn gray; unchanged, every sample is 0 or 255.
  const std::string path =
      RowsFixture("gray_1bit_gama_damaged_chunk_after_idat.png");
  base::Result<Image> whole = openImage(path);
  ASSERT_TRUE(whole) << whole.error().text();
  ASSERT_EQ(whole->width, 32);
  ASSERT_EQ(whole->height, 32);
  std::optional<base::Result<Image>> got = ResamplePngRows(path, Fixed(32, 32));
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(*got) << got->error().text();
  ExpectSameImage(**got, *whole, "32x32 to 32x32");
  EXPECT_TRUE(std::all_of((*got)->pix.begin(), (*got)->pix.end(),
                          [](uint8_t v) { return v == 0 || v == 255; }));
  EXPECT_TRUE(std::any_of((*got)->pix.begin(), (*got)->pix.end(),
                          [](uint8_t v) { return v == 0; }));
  EXPECT_TRUE(std::any_of((*got)->pix.begin(), (*got)->pix.end(),
                          [](uint8_t v) { return v == 255; }));
}

TEST(ResamplePngRows, ThumbnailsOfLargerPngsAreThoseOfTheWholePicture) {
  struct Case {
    const char* name;
    int w, h;
  } cases[] = {
      {"logo_306x275_rgba_nochunks.png", 120, 107},
      {"chart_744x397_palette_trns_srgb.png", 120, 64},
  };
  for (const Case& tc : cases) {
    base::Result<Image> whole = openImage(RowsFixture(tc.name));
    ASSERT_TRUE(whole) << tc.name;
    base::Result<Image> want = ResampleMitchell(*whole, tc.w, tc.h);
    ASSERT_TRUE(want) << tc.name;
    base::Result<Image> got = ThumbnailByResize(RowsFixture(tc.name));
    ASSERT_TRUE(got) << tc.name << ": " << got.error().text();
    ExpectSameImage(*got, *want, tc.name);
  }
}

TEST(ResamplePngRows, LeavesOtherFilesToTheWholePicturePath) {
  // Interlaced rows only come together at the end.
  EXPECT_FALSE(ResamplePngRows(RowsFixture("basi6a08.png"), Fixed(7, 5)));
  EXPECT_FALSE(ResamplePngRows(Fixture("small_50x50.gif"), Fixed(7, 5)));
  EXPECT_FALSE(
      ResamplePngRows(Fixture("small_100x80_noexif.jpg"), Fixed(7, 5)));
  // A picture the caller keeps as it is.
  EXPECT_FALSE(ResamplePngRows(RowsFixture("basn2c08.png"),
                               [](int, int) { return std::nullopt; }));
}

uint32_t Crc(const std::string& type_and_data) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(type_and_data.data()),
            static_cast<uInt>(type_and_data.size())));
}

std::string BigEndian32(uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

std::string Chunk(const std::string& type, const std::string& data) {
  const std::string body = type + data;
  return BigEndian32(uint32_t(data.size())) + body + BigEndian32(Crc(body));
}

// A PNG of its own making: IHDR for w x h, 8 bits of colour_type, the given
// PLTE bytes (when not empty) and raw filtered rows (filter byte first)
// deflated into one IDAT.
std::string MakePng(uint32_t w, uint32_t h, int colour_type,
                    const std::string& plte, const std::string& raw) {
  std::string ihdr = BigEndian32(w) + BigEndian32(h);
  ihdr += {8, char(colour_type), 0, 0, 0};
  uLongf size = compressBound(raw.size());
  std::string z(size, '\0');
  EXPECT_EQ(compress(reinterpret_cast<Bytef*>(z.data()), &size,
                     reinterpret_cast<const Bytef*>(raw.data()), raw.size()),
            Z_OK);
  z.resize(size);
  std::string png = "\x89PNG\r\n\x1A\n" + Chunk("IHDR", ihdr);
  if (!plte.empty()) png += Chunk("PLTE", plte);
  return png + Chunk("IDAT", z) + Chunk("IEND", "");
}

TEST(ResamplePngRows, DamagedFilesGiveTheDecodersErrors) {
  const std::string good =
      ReadFileOrDie(RowsFixture("logo_306x275_rgba_nochunks.png"));
  const size_t idat = good.find("IDAT");
  ASSERT_NE(idat, std::string::npos);
  std::string flipped = good;
  flipped[idat + 4 + 100] ^= 0x55;  // inside the data: the CRC fails
  // 150 rows of 3 indices into a 2-entry palette, filter 0; row 140 has an
  // index past the palette.
  const std::string two_colours("\0\0\0\xFF\xFF\xFF", 6);
  std::string rows;
  for (int y = 0; y < 150; ++y) {
    rows += std::string{0, 1, 0, char(y == 140 ? 2 : 1)};
  }
  const std::string bad_index = MakePng(3, 150, 3, two_colours, rows);
  // An index past the palette in row 10, an unknown filter in row 140: the
  // whole-picture decoder reports the filter, found first.
  std::string rows2 = rows;
  rows2[140 * 4 + 3] = 1;
  rows2[10 * 4 + 3] = 2;
  rows2[140 * 4] = 7;
  const std::string bad_index_then_filter =
      MakePng(3, 150, 3, two_colours, rows2);
  // Deflate that inflates to too few rows.
  const std::string short_data = MakePng(3, 150, 0, "", rows.substr(0, 40));
  const std::string oversized = MakePng(20000, 20000, 2, "", "");
  struct Case {
    std::string name, bytes;
  } cases[] = {
      {"cut after the signature", good.substr(0, 8)},
      {"cut after IHDR", good.substr(0, 33)},
      {"cut at 30%", good.substr(0, good.size() * 3 / 10)},
      {"cut at 60%", good.substr(0, good.size() * 6 / 10)},
      {"flipped byte in IDAT", flipped},
      {"palette index out of range", bad_index},
      {"bad index, then a bad filter", bad_index_then_filter},
      {"too little image data", short_data},
      {"header above the pixel limit", oversized},
  };
  ScopedTempDir dir;
  for (const Case& tc : cases) {
    const std::string path = dir.Join("damaged.png");
    WriteFileOrDie(path, tc.bytes);
    base::Result<Image> whole = openImage(path);
    std::optional<base::Result<Image>> rows =
        ResamplePngRows(path, Fixed(120, 107));
    ASSERT_TRUE(rows.has_value()) << tc.name;
    ASSERT_FALSE(*rows) << tc.name;
    ASSERT_FALSE(whole) << tc.name;
    EXPECT_EQ(rows->error().text(), whole.error().text()) << tc.name;
  }
  // Only the end chunk missing: every row is there, in both.
  const std::string no_end = dir.Join("no_end.png");
  WriteFileOrDie(no_end, good.substr(0, good.size() - 12));
  std::optional<base::Result<Image>> whole_rows =
      ResamplePngRows(no_end, Fixed(120, 107));
  ASSERT_TRUE(whole_rows.has_value());
  EXPECT_TRUE(*whole_rows);
  EXPECT_TRUE(openImage(no_end));

  const std::optional<base::Result<Image>> missing =
      ResamplePngRows(dir.Join("missing.png"), Fixed(7, 5));
  ASSERT_TRUE(missing.has_value());
  ASSERT_FALSE(*missing);
  EXPECT_EQ(missing->error().text(),
            openImage(dir.Join("missing.png")).error().text());
}

// Big enough for the decoding and the resampling to run on two threads.
std::string LargePng() {
  Image big = Noise(1400, 800, PixelModel::kRGBA, 11);
  base::Result<std::string> png = PNGImageToBytes(big);
  EXPECT_TRUE(png);
  return png ? *png : "";
}

TEST(ResamplePngRowsConcurrent, TwoThreadsGiveTheSameResultAndStopOnErrors) {
  ScopedTempDir dir;
  const std::string path = dir.Join("large.png");
  const std::string png = LargePng();
  WriteFileOrDie(path, png);
  base::Result<Image> whole = openImage(path);
  ASSERT_TRUE(whole);
  base::Result<Image> want = ResampleMitchell(*whole, 120, 69);
  ASSERT_TRUE(want);
  // Several callers at once, each with its own pair of threads.
  std::vector<std::optional<base::Result<Image>>> got(3);
  std::vector<std::thread> callers;
  for (auto& g : got) {
    callers.emplace_back([&] { g = ResamplePngRows(path, Fixed(120, 69)); });
  }
  for (std::thread& t : callers) t.join();
  for (const auto& g : got) {
    ASSERT_TRUE(g.has_value());
    ASSERT_TRUE(*g) << g->error().text();
    ExpectSameImage(**g, *want, "large.png");
  }
  // A file cut in the middle fails while the other thread is busy.
  const std::string cut = dir.Join("cut.png");
  WriteFileOrDie(cut, png.substr(0, png.size() / 2));
  std::optional<base::Result<Image>> failed =
      ResamplePngRows(cut, Fixed(120, 69));
  ASSERT_TRUE(failed.has_value());
  EXPECT_FALSE(*failed);
}

}  // namespace
}  // namespace img
