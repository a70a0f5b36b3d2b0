#include "img/png_chunks.h"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <vector>

#include "testing/test_png.h"
#include "testing/test_util.h"

namespace img {
namespace {

using testing_util::PngChunkTypes;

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

// A chunk whose CRC is right.
std::string Good(const std::string& type, const std::string& data) {
  std::string c = Chunk(type, data);
  const uint32_t crc = PNGChunkCRC(type, data);
  c.replace(
      c.size() - 4, 4,
      std::string{char(crc >> 24), char(crc >> 16), char(crc >> 8), char(crc)});
  return c;
}

// What libpng reads from the bytes, with every CRC mismatch an error.
struct Decoded {
  bool ok = false;
  bool iccp = false, srgb = false, gama = false, chrm = false;
  std::string profile;
};

Decoded DecodeStrict(const std::string& bytes) {
  Decoded d;
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  struct Reader {
    const std::string* b;
    size_t at;
  } reader{&bytes, 0};
  png_set_read_fn(png, &reader, [](png_structp p, png_bytep out, size_t n) {
    auto* r = static_cast<Reader*>(png_get_io_ptr(p));
    if (r->at + n > r->b->size()) png_error(p, "read past the end");
    std::memcpy(out, r->b->data() + r->at, n);
    r->at += n;
  });
  png_set_crc_action(png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
  std::vector<png_byte> row;
  if (setjmp(png_jmpbuf(png)) == 0) {
    png_read_info(png, info);
    png_set_expand(png);
    png_set_strip_16(png);
    png_read_update_info(png, info);
    row.resize(png_get_rowbytes(png, info));
    const int passes = png_set_interlace_handling(png);
    for (int p = 0; p < passes; ++p) {
      for (png_uint_32 y = 0; y < png_get_image_height(png, info); ++y) {
        png_read_row(png, row.data(), nullptr);
      }
    }
    png_read_end(png, nullptr);
    d.ok = true;
    d.iccp = png_get_valid(png, info, PNG_INFO_iCCP) != 0;
    d.srgb = png_get_valid(png, info, PNG_INFO_sRGB) != 0;
    d.gama = png_get_valid(png, info, PNG_INFO_gAMA) != 0;
    d.chrm = png_get_valid(png, info, PNG_INFO_cHRM) != 0;
    if (d.iccp) {
      png_charp name;
      int compression;
      png_bytep profile;
      png_uint_32 len;
      png_get_iCCP(png, info, &name, &compression, &profile, &len);
      d.profile.assign(reinterpret_cast<char*>(profile), len);
    }
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return d;
}

// A tag-less ICC profile: only the header fields libpng checks (size,
// version, class, colour space, "acsp" signature, D50 illuminant).
std::string IccProfile() {
  std::string p(132, '\0');
  auto put32 = [&](size_t at, uint32_t v) {
    p[at] = char(v >> 24);
    p[at + 1] = char(v >> 16);
    p[at + 2] = char(v >> 8);
    p[at + 3] = char(v);
  };
  put32(0, 132);
  put32(8, 0x02100000);
  p.replace(12, 4, "mntr");
  p.replace(16, 4, "RGB ");
  p.replace(20, 4, "XYZ ");
  p.replace(36, 4, "acsp");
  put32(68, 0x0000F6D6);  // D50 illuminant
  put32(72, 0x00010000);
  put32(76, 0x0000D32D);
  put32(128, 0);  // no tags
  return p;
}

// The zlib stream of bytes, stored (uncompressed); enough for a small iCCP.
std::string Stored(const std::string& b) {
  std::string z = "\x78\x01";
  z.push_back('\x01');
  z.push_back(char(b.size() & 0xFF));
  z.push_back(char(b.size() >> 8));
  z.push_back(char(~b.size() & 0xFF));
  z.push_back(char((~b.size() >> 8) & 0xFF));
  z += b;
  uint32_t a = 1, s = 0;
  for (unsigned char c : b) {
    a = (a + c) % 65521;
    s = (s + a) % 65521;
  }
  const uint32_t adler = (s << 16) | a;
  z += std::string{char(adler >> 24), char(adler >> 16), char(adler >> 8),
                   char(adler)};
  return z;
}

TEST(PngChunks, ColourChunksCarriedOver) {
  // A real picture stands for the quantiser's result: a palette PNG whose
  // own gAMA must give way to the source's chunks.
  const std::string result = testing_util::ReadFileOrDie(
      testing_util::TestDataPath("formats/basn3p08.png"));
  const std::string iccp =
      Good("iCCP", std::string("ICC profile\0\0", 13) + Stored(IccProfile()));
  const std::string gama = Good("gAMA", std::string("\0\0\xB1\x8F", 4));
  const std::string chrm =
      Good("cHRM", std::string("\0\0\x7A\x26\0\0\x80\x84\0\0\xFA\0\0\0\x80"
                               "\xE8\0\0\x75\x30\0\0\xEA\x60\0\0\x3A\x98\0\0"
                               "\x17\x70",
                               32));
  const std::string srgb = Good("sRGB", std::string("\0", 1));
  const std::string text = Good("tEXt", std::string("Comment\0hi", 10));
  const std::string ihdr =
      Good("IHDR", std::string("\0\0\0\1\0\0\0\1\x08\0\0\0\0", 13));
  struct Case {
    std::string name;
    std::string source;  // chunks after the signature
    std::vector<std::string> want_types;
    bool iccp, srgb, gama, chrm;
  } cases[] = {
      {"iCCP only",
       ihdr + iccp + text + kIdat + kIend,
       {"IHDR", "iCCP", "PLTE", "IDAT", "IEND"},
       true,
       false,
       false,
       false},
      {"gAMA and cHRM in the source's order",
       ihdr + chrm + gama + kIdat + kIend,
       {"IHDR", "cHRM", "gAMA", "PLTE", "IDAT", "IEND"},
       false,
       false,
       true,
       true},
      {"sRGB with its gAMA",
       ihdr + srgb + gama + kIdat + kIend,
       {"IHDR", "sRGB", "gAMA", "PLTE", "IDAT", "IEND"},
       false,
       true,
       true,
       false},
      {"none: the result's own gAMA goes too",
       ihdr + text + kIdat + kIend,
       {"IHDR", "PLTE", "IDAT", "IEND"},
       false,
       false,
       false,
       false},
      {"after IDAT they do not count",
       ihdr + kIdat + gama + kIend,
       {"IHDR", "PLTE", "IDAT", "IEND"},
       false,
       false,
       false,
       false},
      {"a chunk with a wrong CRC is not carried",
       ihdr + Chunk("gAMA", "1234") + srgb + kIdat + kIend,
       {"IHDR", "sRGB", "PLTE", "IDAT", "IEND"},
       false,
       true,
       false,
       false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto out = PNGWithColorChunks(result, PNGColorChunks(kSig + tc.source));
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(PngChunkTypes(*out), tc.want_types);
    const Decoded d = DecodeStrict(*out);
    ASSERT_TRUE(d.ok) << "libpng refused the result";
    EXPECT_EQ(d.iccp, tc.iccp);
    EXPECT_EQ(d.srgb, tc.srgb);
    if (!tc.srgb) {
      // libpng derives gAMA and cHRM from an sRGB chunk itself.
      EXPECT_EQ(d.gama, tc.gama);
      EXPECT_EQ(d.chrm, tc.chrm);
    }
    if (tc.iccp) {
      EXPECT_EQ(d.profile, IccProfile());
    }
    // Carrying the same chunks again changes nothing.
    auto again = PNGWithColorChunks(*out, PNGColorChunks(*out));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *out);
  }
}

TEST(PngChunks, IccProfileInflatedFromIccp) {
  const std::string ihdr =
      Good("IHDR", std::string("\0\0\0\1\0\0\0\1\x08\0\0\0\0", 13));
  const std::string profile = IccProfile();
  const std::string z = Stored(profile);
  struct Case {
    std::string name, chunks;  // after the signature
    bool ok;
    std::string want;
  } cases[] = {
      {"iCCP", ihdr + Good("iCCP", std::string("p\0\0", 3) + z) + kIdat + kIend,
       true, profile},
      {"none", ihdr + kIdat + kIend, true, ""},
      {"after IDAT does not count",
       ihdr + kIdat + Good("iCCP", std::string("p\0\0", 3) + z) + kIend, true,
       ""},
      {"bad CRC is left out",
       ihdr + Chunk("iCCP", std::string("p\0\0", 3) + z) + kIdat + kIend, true,
       ""},
      {"cut stream",
       ihdr + Good("iCCP", std::string("p\0\0", 3) + z.substr(0, 40)) + kIdat +
           kIend,
       false, ""},
      {"unknown compression",
       ihdr + Good("iCCP", std::string("p\0\1", 3) + z) + kIdat + kIend, false,
       ""},
      {"no name end", ihdr + Good("iCCP", "profile") + kIdat + kIend, false,
       ""},
  };
  for (const Case& c : cases) {
    auto got = PNGICCProfile(kSig + c.chunks);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    if (got && c.ok) {
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
  // A real screenshot's "Display" profile.
  auto real = PNGICCProfile(testing_util::ReadFileOrDie(
      testing_util::TestDataPath("codecs/rgb_iccp_text.png")));
  ASSERT_TRUE(real.has_value()) << real.error().text();
  ASSERT_GT(real->size(), 128u);
  EXPECT_EQ(real->substr(36, 4), "acsp");
}

TEST(PngChunks, ColourChunksOnlyIntoAPng) {
  const std::vector<std::string> none;
  struct Case {
    std::string name, bytes, want_err;
  } cases[] = {
      {"empty", "", "not a PNG"},
      {"no signature", std::string(8, 'x') + kIhdr + kIend, "not a PNG"},
      {"IHDR not first", kSig + kIdat + kIhdr + kIend, "not a PNG"},
      {"signature only", kSig, "not a PNG"},
      {"cut inside a chunk", kSig + kIhdr + kIdat.substr(0, 10), "LEN ERROR"},
  };
  for (const Case& tc : cases) {
    auto r = PNGWithColorChunks(tc.bytes, none);
    ASSERT_FALSE(r) << tc.name;
    EXPECT_EQ(r.error().text(), tc.want_err) << tc.name;
    EXPECT_TRUE(PNGColorChunks(tc.bytes).empty()) << tc.name;
  }
  // The CRC of the standard empty IEND chunk.
  EXPECT_EQ(PNGChunkCRC("IEND", ""), 0xAE426082u);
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

TEST(PngChunks, HeadEndsBeforeTheImageData) {
  const std::string big_idat = Chunk("IDAT", std::string(1 << 20, 'x'));
  const std::string iccp = Chunk("iCCP", "p\0\0zz");
  struct Case {
    std::string name, before, after;  // the head, and what follows it
    uint64_t limit;
  } cases[] = {
      {"colour chunks, then IDAT", kSig + kIhdr + iccp, big_idat + kIend,
       1 << 30},
      {"PLTE ends it too", kSig + kIhdr + iccp, Chunk("PLTE", "abc") + big_idat,
       1 << 30},
      {"no image data", kSig + kIhdr + iccp, "", 1 << 30},
      {"cut inside a chunk header", kSig + kIhdr, "\0\0\0\4iC", 1 << 30},
      {"a chunk over the limit ends it", kSig + kIhdr, iccp + big_idat, 40},
  };
  for (const Case& c : cases) {
    const std::string bytes = c.before + c.after;
    uint64_t largest = 0;
    auto head = PNGHead(
        [&](uint64_t off, char* buf, size_t n) -> base::Result<size_t> {
          if (off >= bytes.size()) return size_t{0};
          const size_t k = std::min<uint64_t>(n, bytes.size() - off);
          std::memcpy(buf, bytes.data() + off, k);
          largest = std::max<uint64_t>(largest, off + k);
          return k;
        },
        c.limit);
    ASSERT_TRUE(head.has_value()) << c.name;
    EXPECT_EQ(*head, c.before) << c.name;
    // Of the image data, at most the chunk header is read.
    EXPECT_LE(largest, c.before.size() + 8) << c.name;
  }
  auto failed = PNGHead(
      [](uint64_t, char*, size_t) -> base::Result<size_t> {
        return base::Unexpected("read x.png: I/O error");
      },
      1 << 20);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "read x.png: I/O error");
}

}  // namespace
}  // namespace img
