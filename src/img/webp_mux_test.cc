/*
 * Tests the WebP muxer against two real encoder outputs and small hand-built files. A separate
 * chunk reader, Chunks, takes results apart and checks sizes and padding as it goes, so the layout
 * checks do not depend on the muxer's own parser. A table test compares chunk order, flags, canvas
 * and payloads, then muxes each result again to see the metadata replaced; another covers broken
 * input and calls with nothing to add. The last runs dwebp, where installed, to check that the
 * results decode.
 */
#include "img/webp_mux.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "testing/test_util.h"

namespace img {
namespace {

// What cwebp 1.2.4 makes of a 3x2 RGB picture (red, green, blue over
// yellow, cyan, magenta), losslessly and at quality 90.
const unsigned char kLossless3x2[] = {
    0x52, 0x49, 0x46, 0x46, 0x34, 0x00, 0x00, 0x00, 0x57, 0x45, 0x42, 0x50,
    0x56, 0x50, 0x38, 0x4c, 0x28, 0x00, 0x00, 0x00, 0x2f, 0x02, 0x40, 0x00,
    0x00, 0x2f, 0x20, 0x10, 0x48, 0xda, 0x1f, 0x7a, 0x8d, 0xf9, 0x17, 0x10,
    0x14, 0xf9, 0x3f, 0xda, 0xfc, 0x07, 0x1f, 0x44, 0x02, 0x83, 0x42, 0xb6,
    0x11, 0xe0, 0xd0, 0xbd, 0x04, 0xa7, 0x70, 0x11, 0xfd, 0x8f, 0x63, 0x05};
// The RIFF size 0x6e is 110, for 118 bytes in all, and the VP8 chunk holds 0x62, or 98. The sides
// 03 00 and 02 00 follow the start code 9d 01 2a.
const unsigned char kLossy3x2[] = {
    0x52, 0x49, 0x46, 0x46, 0x6e, 0x00, 0x00, 0x00, 0x57, 0x45, 0x42, 0x50,
    0x56, 0x50, 0x38, 0x20, 0x62, 0x00, 0x00, 0x00, 0x70, 0x03, 0x00, 0x9d,
    0x01, 0x2a, 0x03, 0x00, 0x02, 0x00, 0x00, 0xc0, 0x12, 0x25, 0xa8, 0x02,
    0x74, 0xba, 0x01, 0xf8, 0x01, 0x46, 0x02, 0xa8, 0x03, 0xf8, 0x06, 0x50,
    0x07, 0xe8, 0x00, 0x2d, 0xda, 0xcb, 0xa8, 0x80, 0x00, 0xf9, 0x7f, 0xfe,
    0x87, 0x5d, 0xff, 0xfe, 0x69, 0xe4, 0xbf, 0xfa, 0xb9, 0x57, 0x0b, 0xab,
    0xdf, 0x7c, 0x76, 0xfc, 0x8f, 0x91, 0x1f, 0xfe, 0xa0, 0xef, 0xa9, 0x4f,
    0x70, 0x68, 0x7f, 0xcb, 0x8f, 0xfd, 0x41, 0xdf, 0x52, 0x9e, 0xe0, 0xd0,
    0xff, 0xf9, 0x71, 0xff, 0xfc, 0x76, 0xfc, 0x77, 0x6d, 0xc1, 0xf9, 0xc0,
    0x00, 0x3c, 0x77, 0x6d, 0xc1, 0xfc, 0xac, 0x00, 0x00, 0x00};
// The length is given because a plain C string would end at the first zero byte; 6 pixels of 3
// bytes make 18.
const std::string kPixels3x2(
    "\xff\x00\x00\x00\xff\x00\x00\x00\xff\xff\xff\x00\x00\xff\xff\xff\x00\xff",
    18);

std::string Bytes(const unsigned char* b, size_t n) {
  return std::string(reinterpret_cast<const char*>(b), n);
}

uint32_t Le32(const std::string& b, size_t at) {
  // Each char passes through uint8_t first, since a negative one would otherwise set all the
  // higher bits.
  return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 |
         uint32_t(uint8_t(b[at + 2])) << 16 |
         uint32_t(uint8_t(b[at + 3])) << 24;
}

struct Chunk {
  std::string fourcc, payload;
};

// The chunks of a RIFF WebP, checking the RIFF size and the padding.
std::vector<Chunk> Chunks(const std::string& webp) {
  std::vector<Chunk> out;
  EXPECT_EQ(webp.substr(0, 4), "RIFF");
  EXPECT_EQ(webp.substr(8, 4), "WEBP");
  EXPECT_EQ(size_t{Le32(webp, 4)} + 8, webp.size()) << "RIFF size";
  size_t pos = 12;
  while (pos + 8 <= webp.size()) {
    const size_t n = Le32(webp, pos + 4);
    EXPECT_LE(pos + 8 + n, webp.size());
    out.push_back({webp.substr(pos, 4), webp.substr(pos + 8, n)});
    // The size field leaves out the padding byte, so an odd payload moves pos one further: 11
    // bytes take 20 with header and padding.
    pos += 8 + n + (n & 1);
  }
  EXPECT_EQ(pos, webp.size()) << "chunks end with the file";
  return out;
}

std::string Fourccs(const std::vector<Chunk>& chunks) {
  std::string s;
  for (const Chunk& c : chunks) s += (s.empty() ? "" : ",") + c.fourcc;
  return s;
}

// Fills in the RIFF size once the file is complete, counting all bytes after the first 8. webp
// must already hold at least those 8.
std::string WithRiffSize(std::string webp) {
  const uint32_t n = uint32_t(webp.size() - 8);
  for (int i = 0; i < 4; ++i) webp[4 + size_t(i)] = char(n >> (8 * i));
  return webp;
}

// A simple lossy WebP of a canvas size, with a stand-in bitstream.
std::string FakeVp8(int w, int h) {
  std::string p("\x10\x02\x00\x9d\x01\x2a", 6);
  // Sides go in low byte first: 450 becomes C2 01 and 600 becomes 58 02. They must stay under
  // 16384, as the reader keeps 14 bits.
  p += char(w & 0xFF);
  p += char(w >> 8);
  p += char(h & 0xFF);
  p += char(h >> 8);
  p += "bitstream";  // odd: the chunk is padded
  std::string webp = "RIFF0000WEBPVP8 ";
  // The payload is 6 + 4 + 9 = 19 bytes, which fits the single size byte; the final zero is
  // padding and is not counted in it.
  webp += std::string{char(p.size()), 0, 0, 0} + p + '\0';
  return WithRiffSize(webp);
}

// A lossless WebP of a canvas size whose header says whether it uses alpha.
std::string FakeVp8l(int w, int h, bool alpha) {
  // Each side is stored less one in 14 bits, so 16384 becomes 0x3FFF, the largest that fits. 5x7
  // with alpha gives 0x10018004.
  const uint32_t bits =
      uint32_t(w - 1) | uint32_t(h - 1) << 14 | uint32_t(alpha) << 28;
  std::string p = "\x2f";
  for (int i = 0; i < 4; ++i) p += char(bits >> (8 * i));
  p += "xyz";
  std::string webp = "RIFF0000WEBPVP8L";
  webp += std::string{char(p.size()), 0, 0, 0} + p;
  return WithRiffSize(webp);
}

// Lengths are explicit because both blocks contain zero bytes. The odd length of kExif makes the
// muxer add padding, which Chunks checks.
const std::string kIcc = std::string("\0\0\x02\x30lcms", 8) + "profile!";  // 16
const std::string kExif = std::string("II*\0\x08\0\0\0", 8) + "odd";       // 11

TEST(WebPWithMetadata, AddsIccpBeforeAndExifAfterTheImageWithVp8xFlags) {
  // want_flags adds up 0x20 for ICC, 0x10 for alpha and 0x08 for EXIF, so a profile and EXIF
  // together give 0x28.
  struct Case {
    std::string name, webp;
    std::string icc, exif;
    int width, height;
    bool alpha;
    std::string want_chunks;
    uint8_t want_flags;
  } cases[] = {
      {"lossless, both", Bytes(kLossless3x2, sizeof kLossless3x2), kIcc, kExif,
       3, 2, false, "VP8X,ICCP,VP8L,EXIF", 0x28},
      {"lossy, both", Bytes(kLossy3x2, sizeof kLossy3x2), kIcc, kExif, 3, 2,
       false, "VP8X,ICCP,VP8 ,EXIF", 0x28},
      {"lossy, profile only", Bytes(kLossy3x2, sizeof kLossy3x2), kIcc, "", 3,
       2, false, "VP8X,ICCP,VP8 ", 0x20},
      {"lossless, EXIF only", Bytes(kLossless3x2, sizeof kLossless3x2), "",
       kExif, 3, 2, false, "VP8X,VP8L,EXIF", 0x08},
      {"portrait canvas", FakeVp8(450, 600), kIcc, kExif, 450, 600, false,
       "VP8X,ICCP,VP8 ,EXIF", 0x28},
      {"widest VP8L canvas", FakeVp8l(16384, 1, false), kIcc, "", 16384, 1,
       false, "VP8X,ICCP,VP8L", 0x20},
      {"VP8L with alpha", FakeVp8l(5, 7, true), kIcc, "", 5, 7, true,
       "VP8X,ICCP,VP8L", 0x30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = WebPWithMetadata(c.webp, c.icc, c.exif);
    ASSERT_TRUE(out.has_value()) << out.error().text();
    std::vector<Chunk> chunks = Chunks(*out);
    EXPECT_EQ(Fourccs(chunks), c.want_chunks);
    ASSERT_FALSE(chunks.empty());
    ASSERT_EQ(chunks[0].payload.size(), 10u);
    const std::string& x = chunks[0].payload;
    EXPECT_EQ(uint8_t(x[0]), c.want_flags);
    EXPECT_EQ(x.substr(1, 3), std::string(3, '\0'));
    // The canvas fields are 3 bytes long and hold each side less one; the added zero makes up the
    // 4 bytes that Le32 reads.
    EXPECT_EQ(int(Le32(x.substr(4, 3) + '\0', 0)) + 1, c.width);
    EXPECT_EQ(int(Le32(x.substr(7, 3) + '\0', 0)) + 1, c.height);
    for (const Chunk& k : chunks) {
      if (k.fourcc == "ICCP") {
        EXPECT_EQ(k.payload, c.icc);
      }
      if (k.fourcc == "EXIF") {
        EXPECT_EQ(k.payload, c.exif);
      }
    }
    // The image chunk is carried over byte for byte.
    std::vector<Chunk> before = Chunks(c.webp);
    // The image follows VP8X directly, or ICCP when a profile was added; each input has the image
    // as its sole chunk.
    EXPECT_EQ(chunks[c.icc.empty() ? 1 : 2].payload, before[0].payload);

    auto f = ReadWebPFeatures(*out);
    ASSERT_TRUE(f.has_value()) << f.error().text();
    EXPECT_EQ(f->width, c.width);
    EXPECT_EQ(f->height, c.height);
    EXPECT_EQ(f->icc, !c.icc.empty());
    EXPECT_EQ(f->exif, !c.exif.empty());
    EXPECT_EQ(f->alpha, c.alpha);

    // A second pass replaces the chunks instead of adding more.
    auto again = WebPWithMetadata(*out, "other", std::string("II*\0", 4));
    // The input now has a VP8X, so this takes the muxer's other header path. Both kinds are
    // passed, so both are expected even where the first pass added one.
    ASSERT_TRUE(again.has_value()) << again.error().text();
    std::vector<Chunk> twice = Chunks(*again);
    EXPECT_EQ(Fourccs(twice), "VP8X,ICCP," + before[0].fourcc + ",EXIF");
    EXPECT_EQ(twice[1].payload, "other");
    EXPECT_EQ(twice.back().payload, std::string("II*\0", 4));
  }
}

TEST(WebPWithMetadata, NothingToAddKeepsTheFileAndBrokenInputIsAnError) {
  const std::string simple = Bytes(kLossy3x2, sizeof kLossy3x2);
  auto same = WebPWithMetadata(simple, "", "");
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same, simple);

  // The size fields still describe 118 bytes while 108 are left, so the chunk's end at 118 lies
  // past the data.
  std::string cut = simple.substr(0, simple.size() - 10);
  const std::string bad[] = {
      "",
      "RIFF\x04\0\0\0WEBP",
      std::string("RIFF\x0c\0\0\0WEBPJUNK\0\0\0\0", 20),  // no image chunk
      cut,                                                // chunk past the end
      "RIFX" + simple.substr(4),
      std::string("RIFF\x12\0\0\0WEBPVP8 \x06\0\0\0\x10\x02\0xyz", 26),
  };
  for (const std::string& b : bad) {
    EXPECT_FALSE(WebPWithMetadata(b, kIcc, kExif).has_value())
        << testing::PrintToString(b);
  }
}

// The muxed files decode, to the same pixels, with libwebp's own decoder
// when it is installed.
TEST(WebPWithMetadata, DwebpDecodesTheResult) {
  const std::string dwebp = "/usr/bin/dwebp";
  if (platform::kIsWindows || !platform::Status(dwebp)) {
    GTEST_SKIP() << dwebp << " is not installed (or not a program here)";
  }
  testing_util::ScopedTempDir dir;
  struct Case {
    std::string name, webp;
    bool exact;
  } cases[] = {{"lossless", Bytes(kLossless3x2, sizeof kLossless3x2), true},
               {"lossy", Bytes(kLossy3x2, sizeof kLossy3x2), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = WebPWithMetadata(c.webp, kIcc, kExif);
    ASSERT_TRUE(out.has_value()) << out.error().text();
    const std::string in = dir.Join(c.name + ".webp");
    const std::string ppm = dir.Join(c.name + ".ppm");
    testing_util::WriteFileOrDie(in, *out);
    platform::ProgramRun run;
    // A true result means the program could not be run; its exit code is checked separately.
    ASSERT_FALSE(platform::RunProgram(dwebp, {in, "-ppm", "-o", ppm}, "", run));
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::string decoded = testing_util::ReadFileOrDie(ppm);
    // This header is 11 bytes long, and the pixel data starts right after it.
    ASSERT_EQ(decoded.substr(0, 11), "P6\n3 2\n255\n");
    // Lossy coding changes pixel values, so that case checks just the header with the picture's
    // size and depth.
    if (c.exact) {
      EXPECT_EQ(decoded.substr(11), kPixels3x2);
    }
  }
}

}  // namespace
}  // namespace img
