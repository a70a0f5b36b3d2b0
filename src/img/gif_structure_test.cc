/*
 * Holds the GIF structure walk to exact verdicts and error positions, on crafted byte strings and
 * on files from disk. Small builders join a screen, images, extensions and a trailer into one
 * string, so the offset in an expected error can be added up by hand. Check repeats a verdict
 * through the small windows and short reads that Reader supplies. Whole real files are also cut
 * right after bytes that look like a trailer, and the last test records the reads themselves to
 * pin their order and number.
 */
#include "img/gif_structure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/paths.h"
#include "testing/test_gif.h"
#include "testing/test_util.h"

namespace img {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing_util::CorpusPath;
using testing_util::ReadFileOrDie;
using testing_util::ScopedTempDir;
using testing_util::TestDataPath;
using testing_util::WriteFileOrDie;

// ---- crafted GIFs ----

// The colour table that flags call for, its bytes all 0x3B.
std::string Table(uint8_t flags) {
  // Flags 0x81 give 3 << 2 = 12 bytes and 0x87 gives 3 << 8 = 768. The ';' filler is the trailer
  // byte, so a walk that failed to skip the table would stop inside it.
  return (flags & 0x80) ? std::string(size_t{3} << ((flags & 7) + 1), ';') : "";
}

// data as sub-blocks of up to 255 bytes, then the zero length.
std::string SubBlocks(const std::string& data) {
  std::string s;
  // 300 bytes become sub-blocks of 255 and 45. Empty data skips the loop and leaves just the zero
  // length.
  for (size_t at = 0; at < data.size(); at += 255) {
    const std::string part = data.substr(at, 255);
    s += static_cast<char>(part.size());
    s += part;
  }
  // The count form is needed: a "\0" literal would append nothing.
  return s + std::string(1, '\0');
}

// Header and a 1x1 logical screen.
std::string Screen(uint8_t flags = 0, const char* version = "GIF89a") {
  // 6 + 4 + 1 + 2 = 13 bytes before the table, which puts the flags at offset 10. The explicit
  // lengths keep the zero bytes that a plain literal would end at.
  return version + std::string("\x01\x00\x01\x00", 4) +
         static_cast<char>(flags) + std::string(2, '\0') + Table(flags);
}

// A 1x1 image at 0,0 with LZW minimum code size 2.
std::string Image(uint8_t flags = 0, const std::string& data = "\x44\x01") {
  // Without a table this is 10 bytes up to and including the flags, 1 for the code size and, for
  // the default data, 1 + 2 + 1 for the sub-blocks: 15 in all.
  return "\x2C" + std::string("\0\0\0\0\x01\0\x01\0", 8) +
         static_cast<char>(flags) + Table(flags) + "\x02" + SubBlocks(data);
}

std::string Ext(char label, const std::string& data) {
  return std::string("\x21") + label + SubBlocks(data);
}

const std::string kTrailer = ";";

// Reads at most `most` bytes a call, and fails at or after fail_at.
GifReadAt Reader(std::string_view bytes, size_t most = SIZE_MAX,
                 uint64_t fail_at = UINT64_MAX) {
  // The capture copies the view, not the bytes, so the string behind it must outlive the reader.
  return [=](uint64_t off, char* buf, size_t n) -> base::Result<size_t> {
    if (off >= fail_at) return base::Unexpected("disk on fire");
    if (off >= bytes.size()) return 0;
    // With most at 1 or more, k is 0 only at the end of the data, which is how a GifReadAt reports
    // the end.
    const size_t k = std::min({n, most, size_t(bytes.size() - off)});
    std::memcpy(buf, bytes.data() + off, k);
    return k;
  };
}

// The verdict over bytes in memory, checked to be the same through small
// windows and short reads, which cross every block boundary.
base::MaybeError Check(std::string_view bytes) {
  base::MaybeError whole = CheckGifStructure(bytes);
  // The full text is compared, not just pass or fail, so the positions in an error must not depend
  // on how the data was split into reads.
  const std::string want = whole ? whole->text() : "";
  for (size_t window : {1, 2, 7, 256}) {
    for (size_t most : {size_t{1}, size_t{3}, SIZE_MAX}) {
      base::MaybeError e = CheckGifStructure(Reader(bytes, most), window);
      EXPECT_EQ(e ? e->text() : "", want)
          << "window " << window << ", reads of at most " << most;
    }
  }
  return whole;
}

// Each file puts 0x3B bytes or optional blocks where a careless walk would stop early or lose its
// place.
TEST(GifStructureTest, WholeCraftedFiles) {
  const std::string data255 = std::string(255, '\x3B') + "\x01;";
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"GIF87a, one image", Screen(0, "GIF87a") + Image() + kTrailer},
      {"global and local colour tables, their bytes 0x3B",
       Screen(0x80) + Image(0x81) + Image(0x87) + kTrailer},
      {"the largest global colour table", Screen(0x87) + Image() + kTrailer},
      {"extensions before, between and after images",
       Screen() + Ext('\xF9', std::string("\x04\0\0\0", 4)) + Image() +
           Ext('\xFE', "a comment;") +
           Ext('\xFF', "NETSCAPE2.0" + std::string("\x03\x01\0\0", 4)) +
           Image() + Ext('\x01', std::string(12, ';')) + kTrailer},
      {"extension without sub-blocks",
       Screen() + Ext('\xFE', "") + Image() + kTrailer},
      {"image data of 255-byte and 1-byte sub-blocks, 0x3B within",
       Screen() + Image(0, data255) + kTrailer},
      {"image without data sub-blocks", Screen() + Image(0, "") + kTrailer},
      {"the fixture the pipeline tests use", testing_util::WholeGifOfSize(300)},
  };
  for (const auto& c : cases) {
    base::MaybeError e = Check(c.bytes);
    // The message is built only when the expectation fails, and then e holds an error to
    // dereference.
    EXPECT_FALSE(e) << c.name << ": " << e->text();
  }
}

// The strings "abc" stand apart from the escapes before them because a, b and c are hex digits and
// would be read as part of the escape.
TEST(GifStructureTest, BrokenCraftedFiles) {
  // The screen fills 0 to 12 and the image 13 to 27: 0x2C at 13, descriptor from 14, code size at
  // 23, sub-block length at 24, data at 25 and 26, zero length at 27. The trailer is at 28.
  const std::string gif = Screen() + Image() + kTrailer;  // 13 + 15 + 1
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"empty", "",
       "GIF header and logical screen at 0 (13 bytes) runs past the end of "
       "the data at 0"},
      {"not a GIF", "GIF88a" + gif.substr(6),
       "GIF header at 0 (6 bytes) is not GIF87a or GIF89a"},
      {"no trailer", gif.substr(0, 28),
       "GIF block (0x21, 0x2C or the trailer 0x3B) at 28 (1 byte) runs past "
       "the end of the data at 28"},
      {"a byte after the trailer", gif + "x",
       "GIF trailer at 28 is not the last byte: the data goes on"},
      {"a second trailer", gif + kTrailer,
       "GIF trailer at 28 is not the last byte"},
      {"extension sub-block past the end", Screen() + "\x21\xFE\x10" + "abc",
       "GIF extension sub-block at 16 (16 bytes) runs past the end of the "
       "data at 19"},
      {"extension without its zero length", Screen() + "\x21\xFE\x03" + "abc",
       "GIF extension sub-block length at 19 (1 byte) runs past the end of "
       "the data at 19"},
      {"extension without label", Screen() + "\x21",
       "GIF extension label at 14 (1 byte) runs past the end"},
      {"no image", Screen() + kTrailer,
       "GIF trailer at 13 comes before any image"},
      {"extensions but no image", Screen() + Ext('\xFE', "x") + kTrailer,
       "GIF trailer at 18 comes before any image"},
      {"global colour table cut", Screen(0x81).substr(0, 20),
       "GIF global colour table at 13 (12 bytes) runs past the end of the "
       "data at 20"},
      {"image descriptor cut", Screen() + Image().substr(0, 5),
       "GIF image descriptor at 14 (9 bytes) runs past the end of the data "
       "at 18"},
      {"local colour table cut", Screen() + Image(0x87).substr(0, 100),
       "GIF local colour table at 23 (768 bytes) runs past the end of the "
       "data at 113"},
      {"no LZW minimum code size", Screen() + Image().substr(0, 10),
       "GIF LZW minimum code size at 23 (1 byte) runs past the end"},
      {"image sub-block past the end", Screen() + Image().substr(0, 13),
       "GIF image data sub-block at 25 (2 bytes) runs past the end of the "
       "data at 26"},
      {"image data without its zero length", Screen() + Image().substr(0, 14),
       "GIF image data sub-block length at 27 (1 byte) runs past the end"},
      {"unknown block", Screen() + std::string(1, '\0') + Image() + kTrailer,
       "GIF block at 13 starts with 0x00, not 0x21, 0x2C or the trailer 0x3B"},
  };
  for (const auto& c : cases) {
    base::MaybeError e = Check(c.bytes);
    ASSERT_TRUE(e) << c.name;
    // A substring match, since some expected texts leave out the tail of the message.
    EXPECT_THAT(e->text(), HasSubstr(c.error)) << c.name;
  }
}

TEST(GifStructureTest, ReadErrorsAndOverlongReadsAreNamed) {
  const std::string gif = Screen() + Image() + kTrailer;
  // Reads of 4 bytes succeed at 0 and 4. The 13-byte screen needs more, so the third read, at 8,
  // is the one that fails.
  base::MaybeError e = CheckGifStructure(Reader(gif, 4, 8), 4);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->text(), "GIF read at 8: disk on fire");
  // Claims 17 bytes for a window of 16 and writes none. The count has to be refused before the
  // buffer is sized by it.
  e = CheckGifStructure(
      [](uint64_t, char*, size_t n) -> base::Result<size_t> { return n + 1; },
      16);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->text(), "GIF read at 0: got 17 bytes for 16");
}

// ---- real files ----

struct RealFile {
  std::string path;
  // Otherwise a part of the error text that the walk must give.
  const char* error;  // nullptr: whole
};

std::vector<RealFile> RealFiles() {
  std::vector<RealFile> files = {
      {TestDataPath("formats/small_50x50.gif"), nullptr},
      {TestDataPath("formats/still_8x12_transparent.gif"), nullptr},
      {TestDataPath("pipeline/still.gif"), nullptr},
      {TestDataPath("codecs/small_50x50.gif"), nullptr},
      // Its image data stops short of the pixels it declares, and the file
      // stops inside it.
      {TestDataPath("codecs/missing_pixels_5f.gif"),
       "runs past the end of the data at 32768"},
  };
  const RealFile corpus[] = {
      {"gif/anim_300x300_11f_localpal_2484colours.gif", nullptr},
      {"gif/gen_still_1024x768_photo_dither.gif", nullptr},
      {"gif/anim_60x60_518f.gif", nullptr},
      {"gif/gen_anim_420x300_24f_photo_localpal.gif", nullptr},
      {"gif/anim_48x22_23f_invalid_xmp.gif", nullptr},
      {"gif/still_500x375_photo.gif", nullptr},
      {"gif/still_8x12_transparent.gif", nullptr},
      {"edge/small_50x50.gif", nullptr},
      {"edge/gif_huge_2048x2048_52f.gif", nullptr},
      {"edge/gif_trailing_garbage.gif",
       "GIF trailer at 27401 is not the last byte"},
      {"broken/gif_truncated.gif", "runs past the end of the data at 120000"},
      {"broken/gif_corrupt_blocks.gif", "GIF block at 39780 starts with 0x38"},
      {"broken/gif_not_gif_format.gif", "is not GIF87a or GIF89a"},
      {"broken/empty.gif", "runs past the end of the data at 0"},
  };
  for (const auto& f : corpus) {
    std::string path = CorpusPath(f.path);
    // A corpus file that is absent is left out without a failure, while the test data files above
    // are listed unconditionally.
    if (fs::exists(platform::ToFsPath(path))) files.push_back({path, f.error});
  }
  return files;
}

// Where a whole file is cut: after every 0x3B byte, and at the edges of the
// header. In the largest files, whose every cut would take minutes under the
// sanitizers, after a spread of 200 of them and after the last 50.
std::vector<size_t> Cuts(const std::string& bytes) {
  std::vector<size_t> after;
  // The last byte is left out: a cut after it would be the whole file.
  for (size_t i = 0; i + 1 < bytes.size(); ++i) {
    if (bytes[i] == ';') after.push_back(i + 1);
  }
  // Even the smallest whole GIF has 13 + 12 + 1 = 26 bytes, so these cuts all fall short of the
  // end. Repeated cuts do no harm.
  std::vector<size_t> cuts = {
      0, 1, 6, 12, 13, 14, bytes.size() / 2, bytes.size() - 1};
  // 700 candidates are all kept. With 701 the step is 3, which keeps 234 of them besides the last
  // 50.
  const size_t step = after.size() <= 700 ? 1 : after.size() / 200;
  for (size_t i = 0; i < after.size(); ++i) {
    // Adding 50 to i, rather than taking it from the size, avoids unsigned wraparound in short
    // lists.
    if (i % step == 0 || i + 50 >= after.size()) cuts.push_back(after[i]);
  }
  return cuts;
}

TEST(GifStructureTest, RealFilesWholeAndEveryCutAfterATrailerByte) {
  for (const RealFile& f : RealFiles()) {
    SCOPED_TRACE(f.path);
    const std::string bytes = ReadFileOrDie(f.path);
    base::MaybeError e = CheckGifStructure(bytes);
    if (f.error) {
      ASSERT_TRUE(e);
      EXPECT_THAT(e->text(), HasSubstr(f.error));
      // Cuts are made only from whole files, where the cut alone can be the cause of an error.
      continue;
    }
    ASSERT_FALSE(e) << e->text();
    EXPECT_FALSE(CheckGifStructure(Reader(bytes, 1000), 333));
    for (size_t cut : Cuts(bytes)) {
      // A view makes each cut without copying the file. The walk follows the same blocks as in the
      // whole file until the data ends, so the error must name the cut as the end.
      e = CheckGifStructure(std::string_view(bytes).substr(0, cut));
      ASSERT_TRUE(e) << "cut at " << cut;
      EXPECT_THAT(e->text(), HasSubstr("runs past the end of the data at " +
                                       std::to_string(cut)))
          << "cut at " << cut;
    }
  }
}

TEST(GifStructureTest, FileReaderWholeAndCut) {
  ScopedTempDir tmp;
  const std::string bytes = ReadFileOrDie(TestDataPath("pipeline/still.gif"));
  // The search starts one byte before the trailer. If no other 0x3B exists, npos + 1 wraps to 0
  // and the cut file is empty, which is still not whole.
  const size_t last_cut = bytes.rfind(';', bytes.size() - 2) + 1;
  struct Case {
    const char* name;
    std::string bytes;
    bool whole;
  } cases[] = {{"whole", bytes, true},
               {"cut after a 0x3B byte", bytes.substr(0, last_cut), false}};
  for (const auto& c : cases) {
    const std::string path = tmp.Join(c.name);
    WriteFileOrDie(path, c.bytes);
    auto file = platform::File::OpenForReading(path);
    ASSERT_TRUE(file);
    base::MaybeError e = CheckGifStructure(GifReadAtFile(*file, path));
    // A failure can come with or without an error here, so e is tested before its text is used.
    EXPECT_EQ(!e, c.whole) << c.name << ": " << (e ? e->text() : "");
  }
  // A file that cannot be read names the file.
  const platform::File closed;
  // The path serves only for the message; nothing is opened there. The Cursor adds the offset in
  // front and the file reader adds the path.
  base::MaybeError e = CheckGifStructure(GifReadAtFile(closed, "/x/y.gif"));
  ASSERT_TRUE(e);
  EXPECT_THAT(e->text(), HasSubstr("GIF read at 0: read /x/y.gif: "));
}

// The walk streams: it asks for one window at a time, front to back, each
// byte once, and stops at the end it has seen.
TEST(GifStructureTest, ReadsEachByteOnceInOrder) {
  std::string bytes = testing_util::WholeGifOfSize(100'000);
  struct Call {
    uint64_t off;
    size_t n, got;
  };
  std::vector<Call> calls;
  // The call count expected below holds only if this does not divide the data's size. For 100,000
  // bytes it is 24 full reads, one of 1,696 bytes and an empty one, 26 in all.
  const size_t kWindow = 4096;
  GifReadAt inner = Reader(bytes);
  ASSERT_FALSE(CheckGifStructure(
      [&](uint64_t off, char* buf, size_t n) -> base::Result<size_t> {
        auto k = inner(off, buf, n);
        // k can be dereferenced unchecked because inner has no fail_at and so returns no error.
        calls.push_back({off, n, *k});
        return k;
      },
      kWindow));
  uint64_t next = 0;
  for (const Call& c : calls) {
    // Each read must start where the bytes delivered so far end, which rules out both gaps and
    // repeats.
    EXPECT_EQ(c.off, next);
    EXPECT_EQ(c.n, kWindow);
    next += c.got;
  }
  EXPECT_EQ(next, bytes.size());
  // Full windows, one short one at the end and the empty read that shows
  // the data ends at the trailer.
  EXPECT_EQ(calls.size(), bytes.size() / kWindow + 2);
}

}  // namespace
}  // namespace img
