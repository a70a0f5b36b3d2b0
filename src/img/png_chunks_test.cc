#include "img/png_chunks.h"

#include <gtest/gtest.h>

#include "testing/test_util.h"

namespace img {
namespace {

const std::string kSig("\x89PNG\r\n\x1A\n", 8);

std::string Chunk(const std::string& type, const std::string& data) {
  const uint32_t n = static_cast<uint32_t>(data.size());
  return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} +
         type + data + "CRC!";
}

const std::string kIhdr = Chunk("IHDR", std::string(13, '\1'));
const std::string kIdat = Chunk("IDAT", "pixels");
const std::string kIend = Chunk("IEND", "");

TEST(PngChunks, ColourProfileScan) {
  struct Case {
    std::string name, bytes;
    bool want;
  } cases[] = {
      {"gAMA second", kSig + kIhdr + Chunk("gAMA", "1234") + kIdat + kIend,
       true},
      {"sRGB", kSig + kIhdr + Chunk("sRGB", "\1") + kIdat + kIend, true},
      {"iCCP", kSig + kIhdr + Chunk("iCCP", "p\0z") + kIdat + kIend, true},
      {"plain palette file",
       kSig + kIhdr + Chunk("PLTE", "abc") + kIdat + kIend, false},
      {"case differs",
       kSig + kIhdr + Chunk("srgb", "\1") + Chunk("SRGB", "\1") + kIend, false},
      {"after IEND still counts", kSig + kIhdr + kIend + Chunk("gAMA", "1234"),
       true},
      {"wrong signature", std::string(8, 'x') + kIhdr + Chunk("gAMA", "1234"),
       true},
      {"length past the end hides later chunks",
       kSig + kIhdr + std::string("\0\0\x10\0tEXt", 8) + Chunk("sRGB", "\1"),
       false},
      {"last chunk's CRC cut off",
       kSig + kIhdr + Chunk("sRGB", "\1").substr(0, 9), false},
      {"last chunk's type cut off", kSig + kIhdr + std::string("\0\0\0\0sR", 6),
       false},
      {"empty", "", false},
      {"signature only", kSig, false},
      {"nine bytes", kSig + "s", false},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(PNGExistColorProfile(tc.bytes), tc.want) << tc.name;
  }
}

TEST(PngChunks, RealFiles) {
  // PngSuite images carry a gAMA chunk; the unmodified palette image also.
  EXPECT_TRUE(PNGExistColorProfile(testing_util::ReadFileOrDie(
      testing_util::TestDataPath("formats/basn3p08.png"))));
}

TEST(PngChunks, ParseChunk) {
  const std::string bytes = Chunk("tEXt", "hello") + "more";
  auto c = ParsePNGChunk(bytes);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Length(), 5u);
  EXPECT_EQ(c->TypeName(), "tEXt");
  EXPECT_EQ(c->data, "hello");
  EXPECT_EQ(c->crc, "CRC!");
  EXPECT_EQ(c->dataLength, std::string("\0\0\0\5", 4));

  for (const std::string& bad : {std::string(), std::string("\0\0\0", 3),
                                 std::string("\xFF\xFF\xFF\xFFIDAT", 8),
                                 Chunk("tEXt", "hello").substr(0, 15)}) {
    auto r = ParsePNGChunk(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "LEN ERROR");
  }
}

TEST(PngChunks, AnimatedScan) {
  const std::string actl = Chunk("acTL", std::string(8, '\0'));
  const std::string fctl = Chunk("fcTL", std::string(26, '\0'));
  struct Case {
    std::string name, bytes;
    bool want;
  } cases[] = {
      {"acTL before IDAT", kSig + kIhdr + actl + fctl + kIdat + kIend, true},
      {"acTL after a large chunk",
       kSig + kIhdr + Chunk("iCCP", std::string(100000, 'p')) + actl + kIdat +
           kIend,
       true},
      {"acTL after IDAT is not an animation",
       kSig + kIhdr + kIdat + actl + kIend, false},
      {"still image", kSig + kIhdr + kIdat + kIend, false},
      {"case differs", kSig + kIhdr + Chunk("ACTL", "12345678") + kIdat, false},
      {"ends before IDAT", kSig + kIhdr, false},
      {"cut inside the acTL header",
       kSig + kIhdr +
           std::string("\0\0\0\x08"
                       "acT",
                       7),
       false},
      {"acTL whose data is cut off still counts",
       kSig + kIhdr + actl.substr(0, 10), true},
      {"length past the end hides later chunks",
       kSig + kIhdr + std::string("\0\x10\0\0tEXt", 8) + actl, false},
      {"empty", "", false},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(PNGIsAnimated(tc.bytes), tc.want) << tc.name;
  }
}

TEST(PngChunks, AnimatedScanReadsHeadersOnlyAndPassesReadErrors) {
  const std::string bytes = kSig + kIhdr +
                            Chunk("iCCP", std::string(1 << 20, 'p')) +
                            Chunk("acTL", std::string(8, '\0')) + kIdat;
  uint64_t asked = 0;
  // One byte at a time, as a reader at the end of a pipe might give them.
  auto r = PNGIsAnimated(
      [&](uint64_t off, char* buf, size_t n) -> base::Result<size_t> {
        (void)n;
        ++asked;
        if (off >= bytes.size()) return size_t{0};
        buf[0] = bytes[off];
        return size_t{1};
      });
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  EXPECT_LT(asked, uint64_t{100});  // the profile's megabyte is skipped

  auto failed =
      PNGIsAnimated([](uint64_t, char*, size_t) -> base::Result<size_t> {
        return base::Unexpected("read x.png: I/O error");
      });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "read x.png: I/O error");
}

}  // namespace
}  // namespace img
