/*
 * Checks that JPEG marker segments can be parsed, edited and written back, using streams assembled
 * byte by byte and two sample files. The helpers build a stream as SOI, segments, a scan header
 * with its entropy-coded data, then EOI; a typical test parses it, edits the segment list and
 * compares Bytes() with the expected bytes. TIFF blocks come from BuildTiff in either byte order,
 * and damaged ones are made by overwriting bytes of a good block. Several calls print to stdout,
 * so those tests capture it, and each capture has to be ended before the next one starts.
 */
#include "img/jpeg_segments.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "exif/tiff_builder_for_test.h"
#include "testing/test_util.h"

namespace img {
namespace {

using ::testing::HasSubstr;
using tiff_test::BuildTiff;
using tiff_test::Dir;
using tiff_test::Entry;

// Builds a segment as it is stored. The big-endian length field counts its own two bytes but not
// the marker, so a 65-byte payload gives 67, stored as 00 43. Payloads above 65,533 bytes would
// not fit the field.
std::string Seg(uint8_t marker, const std::string& payload) {
  const size_t n = payload.size() + 2;
  return std::string{'\xFF', char(marker), char(n >> 8), char(n & 0xFF)} +
         payload;
}

const std::string kSoi("\xFF\xD8", 2);
const std::string kEoi("\xFF\xD9", 2);
// Strings holding zero bytes are built with an explicit size, here and below, because construction
// from a bare literal would stop at the first zero.
const std::string kApp0 =
    Seg(0xE0, std::string("JFIF\0\1\1\0\0\1\0\1\0\0", 14));
// SOS header, then entropy-coded data (0xFF is followed by 0x00) and EOI.
const std::string kScan = Seg(0xDA, std::string("\1\1\0\0\x3F\0", 6)) +
                          std::string("\x12\xFF\x00\x34\x56", 5) + kEoi;
// 28 bytes of namespace, the zero byte that ends the APP1 key, and 12 bytes of packet make 41.
const std::string kXmpPacket =
    std::string("http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>", 41);
// The digits are appended separately: written straight after \0 in one literal, they would be read
// as part of an octal escape.
const std::string kExtendedXmp =
    std::string("http://ns.adobe.com/xmp/extension/\0", 35) + "0123";

// The TIFF block starts 6 bytes into the payload, so an offset inside the block has to be raised
// by 6 to index the segment's data.
std::string ExifPayload(const std::string& tiff_block) {
  return std::string("Exif\0\0", 6) + tiff_block;
}

// IFD0 (one entry) -> IFD1 (the thumbnail tags), thumbnail bytes after IFD1.
tiff_test::Block ThumbBlock(bool big) {
  // IFD0 starts right after the 8-byte TIFF header and takes 2 bytes of count, 12 for its entry
  // and 4 for the next-directory offset. Tests below that patch single bytes depend on this
  // layout.
  return BuildTiff(
      big,
      {Dir{{tiff_test::Short(big, 0x0112, 1)}},
       Dir{{Entry{0x0201, 4, 1, "", true}, tiff_test::Long(big, 0x0202, 6)}}},
      "\xFF\xD8thumb");
}

// The first five characters of String() are the opening bracket and the four hex digits of the
// mark, so "<FFE1 30 [...]>" becomes "<FFE1".
std::vector<std::string> Marks(const JPGChunks& c) {
  std::vector<std::string> out;
  for (const auto& s : c.Chunks) out.push_back(s->String().substr(0, 5));
  return out;
}

TEST(JpegSegments, ParsesUpToImageDataAndWritesBackByteForByte) {
  const std::string file = kSoi + kApp0 +
                           Seg(0xE1, ExifPayload(ThumbBlock(false).bytes)) +
                           Seg(0xDB, std::string(65, '\1')) + kScan;
  auto parsed = ParseJPGChunks(file);
  ASSERT_TRUE(parsed) << parsed.error().text();
  // The SOS header is the last segment: the byte after it, 0x12, cannot begin a marker, and the
  // parse takes that as its normal end.
  EXPECT_THAT(Marks(*parsed), ::testing::ElementsAre("<FFD8", "<FFE0", "<FFE1",
                                                     "<FFDB", "<FFDA"));
  // The 7 bytes left out are the five entropy-coded bytes and the two of EOI, which belong to the
  // remainder.
  EXPECT_EQ(parsed->Data(), file.substr(0, file.size() - 7));
  auto bytes = parsed->Bytes();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, file);
  // The remainder is read once; later calls give the same bytes.
  EXPECT_EQ(*parsed->Bytes(), file);
}

// Both readers must give the same result. For the file reader, the remainder is still on disk when
// parsing returns and is fetched by Bytes(), so the reader has to stay open until then.
TEST(JpegSegments, RealFilesRoundTripFromMemoryAndFromFile) {
  for (const char* name :
       {"tiny_canon_40d_100x68.jpg", "small_100x80_noexif.jpg"}) {
    const std::string path =
        testing_util::TestDataPath(std::string("formats/") + name);
    const std::string file = testing_util::ReadFileOrDie(path);
    auto mem = ParseJPGChunks(file);
    ASSERT_TRUE(mem) << name;
    EXPECT_EQ(*mem->Bytes(), file) << name;
    auto reader = FileReader::Open(path);
    ASSERT_TRUE(reader);
    auto disk = ParseJPGChunksFromReader(*reader);
    ASSERT_TRUE(disk) << name;
    EXPECT_EQ(disk->Chunks.size(), mem->Chunks.size());
    EXPECT_EQ(*disk->Bytes(), file) << name;
  }
}

TEST(JpegSegments, SegmentAccessors) {
  JPGChunk soi;
  soi.SetType(0xD8);
  // With an empty length field only the two marker bytes count.
  EXPECT_EQ(soi.Length(), 2u);
  EXPECT_EQ(soi.Bytes(), kSoi);
  EXPECT_EQ(soi.String(), "<FFD8 2 []>");

  JPGChunk c;
  c.SetType(0xE1);
  c.SetData(std::string("Exif\0\0abcdefghijklmnopqrstuvwxyz", 32));
  EXPECT_EQ(c.Type(), 0xE1);
  // The payload is 6 + 26 = 32 bytes, so the stored length is 34, or 0x22, and the whole segment
  // with its marker takes 36.
  EXPECT_EQ(c.length, std::string("\0\x22", 2));
  EXPECT_EQ(c.Length(), 36u);
  // The dump stops after 20 payload bytes: the six of the Exif prefix and the letters a to n, 97
  // to 110.
  EXPECT_EQ(c.String(),
            "<FFE1 36 [69 120 105 102 0 0 97 98 99 100 101 102 103 104 105 "
            "106 107 108 109 110]>");
  c.SetData(std::string(16, 'x'));
  EXPECT_EQ(c.Length(), 20u);
  c.SetData("");
  // An empty payload clears the length field instead of storing 2, so the segment shrinks to its
  // bare marker.
  EXPECT_EQ(c.length, "");
  EXPECT_EQ(c.Length(), 2u);
  // A default segment has an empty mark, and Type() must give 0 without reading a byte from it.
  EXPECT_EQ(JPGChunk{}.Type(), 0);
}

// Only the first zero byte is a separator. The second one after "Exif" therefore belongs to Value,
// and a payload that starts with a zero has an empty key but is still a record.
TEST(JpegSegments, App1RecordSplitsAtFirstZeroByte) {
  struct Case {
    uint8_t type;
    std::string payload;
    std::optional<std::pair<std::string, std::string>> want;
  } cases[] = {
      {0xE1, std::string("Exif\0\0II", 8), {{"Exif", std::string("\0II", 3)}}},
      {0xE1, std::string("\0x", 2), {{"", "x"}}},
      {0xE1, "no zero byte", std::nullopt},
      {0xE2, std::string("ICC\0x", 5), std::nullopt},
  };
  for (const Case& tc : cases) {
    JPGChunk c;
    c.SetType(tc.type);
    c.SetData(tc.payload);
    auto a = c.App1();
    // This must be an ASSERT: the comparisons below dereference want whenever a record is present.
    ASSERT_EQ(a.has_value(), tc.want.has_value()) << tc.payload;
    if (a) {
      EXPECT_EQ(a->Key, tc.want->first);
      EXPECT_EQ(a->Value, tc.want->second);
    }
  }
  // The reverse direction: chunk() puts back the single separator, and the zero that leads Value
  // supplies the second one.
  auto built = APP1{"Exif", std::string("\0II", 3)}.chunk();
  EXPECT_EQ(built->Bytes(), Seg(0xE1, std::string("Exif\0\0II", 8)));
}

// first_index is what GetFirstApp1 reports before the edit, and insert_at is where the new segment
// must land. Without an APP1 that is index 1, between SOI and the JFIF segment, since SOI has to
// stay first.
TEST(JpegSegments, FirstApp1InsertionPlaces) {
  const std::string exif = Seg(0xE1, ExifPayload(ThumbBlock(false).bytes));
  const std::string no_zero = Seg(0xE1, "abc");
  struct Case {
    std::string name, file;
    int first_index, insert_at;
  } cases[] = {
      {"jfif without app1", kSoi + kApp0 + kScan, -1, 1},
      {"app1 at index 2", kSoi + kApp0 + exif + kScan, 2, 2},
      {"app1 without zero byte is invisible", kSoi + no_zero + kScan, -1, 1},
      {"app1 right after soi", kSoi + exif + kScan, 1, 1},
  };
  const APP1 record{"Exif", std::string("\0MM", 3)};
  for (const Case& tc : cases) {
    auto parsed = ParseJPGChunks(tc.file);
    ASSERT_TRUE(parsed) << tc.name;
    EXPECT_EQ(parsed->GetFirstApp1().second, tc.first_index) << tc.name;
    const size_t before = parsed->Chunks.size();
    // The pointer is saved before the insertion because the insertion shifts indexes. Finding the
    // same object one place later shows that the old segment was moved along, not replaced.
    auto old_at =
        tc.first_index >= 0 ? parsed->Chunks[tc.first_index] : nullptr;
    EXPECT_TRUE(parsed->SetFirstApp1(record));
    ASSERT_EQ(parsed->Chunks.size(), before + 1) << tc.name;
    EXPECT_EQ(parsed->Chunks[tc.insert_at]->Data(),
              std::string("Exif\0\0MM", 8))
        << tc.name;
    if (old_at) {
      EXPECT_EQ(parsed->Chunks[tc.insert_at + 1], old_at) << tc.name;
    }
  }
}

TEST(JpegSegments, OversizedOrMisplacedApp1IsNotInserted) {
  auto parsed = ParseJPGChunks(kSoi + kApp0 + kScan);
  ASSERT_TRUE(parsed);
  // "Exif" + 0 + 65,529 bytes is 65,534: one more than a length field holds.
  EXPECT_FALSE(parsed->SetFirstApp1(APP1{"Exif", std::string(65529, 'v')}));
  // 4 + 1 + 65,528 is 65,533 payload bytes, the largest that fits; with the field's own two bytes
  // the length is 65,535, stored as FF FF.
  EXPECT_TRUE(parsed->SetFirstApp1(APP1{"Exif", std::string(65528, 'v')}));
  EXPECT_EQ(parsed->Chunks[1]->length, "\xFF\xFF");
  JPGChunks empty;
  // An empty list has no SOI to insert after.
  EXPECT_FALSE(empty.SetFirstApp1(APP1{"Exif", "v"}));
}

// The stream parses to three segments, SOI, APP0 and SOS, so a count of 4 means exactly one
// insertion took place.
TEST(JpegSegments, TiqApp1IsInsertedOnce) {
  auto parsed = ParseJPGChunks(kSoi + kApp0 + kScan);
  ASSERT_TRUE(parsed);
  const APP1 tiq{"TIQ", "v"};
  parsed->SetFirstTIQApp1(tiq);
  parsed->SetFirstTIQApp1(tiq);
  EXPECT_EQ(parsed->Chunks.size(), 4u);
  EXPECT_EQ(parsed->GetFirstApp1().first->Key, "TIQ");
  parsed->SetFirstTIQApp1(APP1{"Exif", "x"});  // first APP1 is TIQ: no change
  EXPECT_EQ(parsed->Chunks.size(), 4u);
}

// Segments are shared, not copied: a pointer from Next or GetExif is the list's own element, and
// an edit through it shows up in the list. GetExif passes over the XMP segment at index 1 because
// its key is the namespace, not "Exif".
TEST(JpegSegments, NextAndGetExifShareSegments) {
  const std::string exif = Seg(0xE1, ExifPayload(ThumbBlock(false).bytes));
  auto parsed = ParseJPGChunks(kSoi + Seg(0xE1, kXmpPacket) + exif + kScan);
  ASSERT_TRUE(parsed);
  auto [seg, index] =
      parsed->Next([](const JPGChunk& c) { return c.Type() == 0xDA; });
  EXPECT_EQ(index, 3);
  EXPECT_EQ(seg, parsed->Chunks[3]);
  EXPECT_EQ(parsed->Next([](const JPGChunk&) { return false; }).second, -1);
  auto e = parsed->GetExif();
  ASSERT_EQ(e, parsed->Chunks[2]);
  e->SetData("changed");
  EXPECT_EQ(parsed->Chunks[2]->Data(), "changed");
}

// Two lookalikes must survive: an APP1 holding only the beginning of the XMP namespace, and a
// complete XMP payload in an APP2 segment. Both the segment type and the key decide.
TEST(JpegSegments, StripXmpRemovesOnlyXmpApp1Segments) {
  const std::string short_app1 = Seg(0xE1, "http://ns.adobe.co");  // 18 bytes
  const std::string xmp_in_app2 = Seg(0xE2, kXmpPacket);
  auto parsed = ParseJPGChunks(kSoi + Seg(0xE1, kXmpPacket) + kApp0 +
                               Seg(0xE1, kExtendedXmp) + short_app1 +
                               xmp_in_app2 + kScan);
  ASSERT_TRUE(parsed);
  parsed->StripXMP();
  EXPECT_EQ(*parsed->Bytes(), kSoi + kApp0 + short_app1 + xmp_in_app2 + kScan);
}

// The parameter selects the byte order of the TIFF block: true for big-endian.
class StripThumbnailTest : public ::testing::TestWithParam<bool> {};

TEST_P(StripThumbnailTest, CutsIfd1AndThumbnailInTheBlocksByteOrder) {
  const bool big = GetParam();
  const tiff_test::Block block = ThumbBlock(big);
  const std::string payload = ExifPayload(block.bytes);
  auto parsed = ParseJPGChunks(kSoi + Seg(0xE1, payload) + kScan);
  ASSERT_TRUE(parsed);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(parsed->StripThumbnail(), std::nullopt);
  const std::string out = ::testing::internal::GetCapturedStdout();

  const uint32_t ifd1 = block.dir_offsets[1];
  const JPGChunk& seg = *parsed->Chunks[1];
  // What stays is the 6-byte Exif prefix and the block up to IFD1's offset; IFD1 and all that
  // follows it are gone.
  ASSERT_EQ(seg.Data().size(), 6 + ifd1);
  EXPECT_EQ(seg.Data().substr(6, 8), block.bytes.substr(0, 8));
  // IFD0's next-directory field (after its single entry) now reads 0.
  EXPECT_EQ(seg.Data().substr(6 + 8 + 2 + 12, 4), std::string(4, '\0'));
  // The length field has to follow the shortened payload, or a later parse would run into the next
  // segment. The printed sizes are whole segments, two marker bytes more than this value. If IFD1
  // starts at offset 26, the payload is 32 bytes, the field holds 34 and the second line prints
  // 36.
  const size_t len = seg.Data().size() + 2;
  EXPECT_EQ(seg.length, (std::string{char(len >> 8), char(len & 0xFF)}));
  EXPECT_EQ(out, "get exif " + std::to_string(payload.size() + 4) +
                     "\nget exif after " + std::to_string(len + 2) + "\n");
  // The edited file parses again, and the remainder is untouched.
  auto bytes = parsed->Bytes();
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(bytes->ends_with(kScan));
  EXPECT_TRUE(ParseJPGChunks(*bytes));
}

INSTANTIATE_TEST_SUITE_P(ByteOrders, StripThumbnailTest, ::testing::Bool(),
                         [](const auto& info) {
                           return info.param ? "BigEndian" : "LittleEndian";
                         });

// The first EXIF segment settles the outcome. It has no IFD1, so only the first line is printed,
// and the thumbnail in the second EXIF segment stays where it is.
TEST(JpegSegments, StripThumbnailWithoutIfd1StopsAtThatSegment) {
  const std::string only_ifd0 = Seg(
      0xE1,
      ExifPayload(
          BuildTiff(false, {Dir{{tiff_test::Short(false, 0x112, 1)}}}).bytes));
  const std::string with_thumb =
      Seg(0xE1, ExifPayload(ThumbBlock(false).bytes));
  const std::string file = kSoi + only_ifd0 + with_thumb + kScan;
  auto parsed = ParseJPGChunks(file);
  ASSERT_TRUE(parsed);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(parsed->StripThumbnail(), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "get exif " + std::to_string(only_ifd0.size()) + "\n");
  EXPECT_EQ(*parsed->Bytes(), file);
}

TEST(JpegSegments, StripThumbnailOnDamagedBlocks) {
  const tiff_test::Block good = ThumbBlock(false);
  std::string bad_ifd = good.bytes;
  bad_ifd[4] = '\xF0';  // first IFD offset far past the block
  std::string bad_next = good.bytes;
  // IFD1 claims 60000 entries: its next-IFD field lies outside the block.
  bad_next[good.dir_offsets[1]] = '\x60';
  // In little-endian order 60 EA is 0xEA60, or 60000; a directory with that many entries would
  // need 720,006 bytes.
  bad_next[good.dir_offsets[1] + 1] = '\xEA';
  std::string xx_order = good.bytes;  // any mark other than "MM" is read as II
  xx_order[0] = xx_order[1] = 'X';
  std::string loop = good.bytes;  // IFD1 links back to IFD0
  // Past IFD1's 2-byte count and two 12-byte entries lies the low byte of its next-directory
  // offset; 8 is where IFD0 starts. The walk ends at the directory already seen, so IFD1 is still
  // found and cut.
  loop[good.dir_offsets[1] + 2 + 24] = 8;
  // An error must leave the file as it was. An Exif record with no block behind it is neither an
  // error nor a change.
  struct Case {
    std::string name, payload;
    std::string error;  // empty: success
    bool changed;
  } cases[] = {
      {"short block", ExifPayload("II*\0"), "tiff length < 8", false},
      {"not tiff", ExifPayload(std::string("II\x2B\0\x08\0\0\0", 8)),
       "not tiffBuf", false},
      {"first ifd out of range", ExifPayload(bad_ifd), "out of range", false},
      {"next field out of range", ExifPayload(bad_next), "out of range", false},
      {"exif without block", std::string("Exif\0", 5), "", false},
      {"XX order", ExifPayload(xx_order), "", true},
      {"IFD1 links back to IFD0", ExifPayload(loop), "", true},
  };
  for (const Case& tc : cases) {
    const std::string file = kSoi + Seg(0xE1, tc.payload) + kScan;
    auto parsed = ParseJPGChunks(file);
    ASSERT_TRUE(parsed) << tc.name;
    ::testing::internal::CaptureStdout();
    base::MaybeError err = parsed->StripThumbnail();
    ::testing::internal::GetCapturedStdout();
    if (tc.error.empty()) {
      // The streamed message is evaluated only when the check fails, which is when err holds an
      // error, so the dereference never meets an empty optional.
      EXPECT_EQ(err, std::nullopt) << tc.name << ": " << err->text();
    } else {
      ASSERT_TRUE(err) << tc.name;
      EXPECT_THAT(err->text(), HasSubstr(tc.error)) << tc.name;
    }
    EXPECT_EQ(*parsed->Bytes() != file, tc.changed) << tc.name;
  }
}

TEST(JpegSegments, StripThumbnailKeepsMetadataStoredAfterIfd1) {
  // IFD0's Exif pointer leads to a sub-directory stored after IFD1, as some
  // cameras write it: cutting at IFD1 would lose it, so nothing is cut.
  const std::string sub_ifd = std::string(6, '\0') + std::string(16, 'p');
  const tiff_test::Block block =
      BuildTiff(false, {Dir{{Entry{0x8769, 4, 1, "", true}}}, Dir{}}, sub_ifd);
  const std::string file = kSoi + Seg(0xE1, ExifPayload(block.bytes)) + kScan;
  auto parsed = ParseJPGChunks(file);
  ASSERT_TRUE(parsed);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(parsed->StripThumbnail(), std::nullopt);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(*parsed->Bytes(), file);

  // The same with an out-of-line IFD0 value after IFD1.
  std::string moved = ThumbBlock(false).bytes;
  // Taken before the append, so it is the offset at which the text will begin. A count of 10
  // exceeds the four bytes an entry can hold inline, which makes the entry's last field an offset.
  // The replacement entry is 12 bytes like the old one, at offset 10 after the header and count,
  // so nothing else in the block moves.
  const uint32_t at = uint32_t(moved.size());
  moved += "ascii text";
  // Replace IFD0's Orientation entry by an 11-byte ASCII value stored at the
  // end.
  moved.replace(10, 12,
                tiff_test::U16(false, 0x010F) + tiff_test::U16(false, 2) +
                    tiff_test::U32(false, 10) + tiff_test::U32(false, at));
  const std::string file2 = kSoi + Seg(0xE1, ExifPayload(moved)) + kScan;
  parsed = ParseJPGChunks(file2);
  ASSERT_TRUE(parsed);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(parsed->StripThumbnail(), std::nullopt);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(*parsed->Bytes(), file2);
}

TEST(JpegSegments, IccProfileJoinsItsPiecesInSequenceOrder) {
  // After the 12-byte identifier, zero included, come one byte of sequence number, counted from 1,
  // and one byte with the total number of pieces.
  auto piece = [](int seq, int count, const std::string& bytes) {
    return Seg(0xE2, std::string("ICC_PROFILE\0", 12) + char(seq) +
                         char(count) + bytes);
  };
  const std::string other_app2 = Seg(0xE2, "MPF\0not a profile");
  // The pieces must cover 1 to count exactly once and agree on the count; otherwise the result is
  // empty, not a partial profile. Pieces 2 and 1 of 2, stored in that order, still join as "ab" +
  // "cd". APP2 segments without the identifier are passed over.
  struct Case {
    std::string name, segments;
    std::string want;
  } cases[] = {
      {"one piece", piece(1, 1, "whole"), "whole"},
      {"three in order",
       piece(1, 3, "ab") + piece(2, 3, "cd") + piece(3, 3, "e"), "abcde"},
      {"out of order, with another APP2",
       piece(2, 2, "cd") + other_app2 + piece(1, 2, "ab"), "abcd"},
      {"none", other_app2, ""},
      {"a piece missing", piece(1, 3, "ab") + piece(3, 3, "e"), ""},
      {"a piece twice", piece(1, 2, "ab") + piece(1, 2, "ab"), ""},
      {"counts differ", piece(1, 2, "ab") + piece(2, 3, "cd"), ""},
      {"sequence 0", piece(0, 1, "ab"), ""},
  };
  for (const Case& c : cases) {
    auto parsed = ParseJPGChunks(kSoi + kApp0 + c.segments + kScan);
    ASSERT_TRUE(parsed) << c.name;
    EXPECT_EQ(parsed->ICCProfile(), c.want) << c.name;
  }
}

// Reads the raw bytes independently of the code under test. The casts to uint8_t keep bytes of
// 0x80 and above from being sign-extended into the result.
uint16_t Read16(const std::string& b, bool big, size_t at) {
  const uint8_t x = uint8_t(b[at]), y = uint8_t(b[at + 1]);
  return big ? uint16_t(x << 8 | y) : uint16_t(y << 8 | x);
}

TEST(JpegSegments, TiffOrientationReadAndSetInEitherByteOrder) {
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "MM" : "II");
    for (int o = 1; o <= 8; ++o) {
      // Another entry precedes Orientation, so the lookup has to step through the directory and
      // cannot just take the first entry.
      std::string block =
          BuildTiff(big, {Dir{{tiff_test::Long(big, 0x0100, 450),
                               tiff_test::Short(big, 0x0112, uint16_t(o))}}})
              .bytes;
      EXPECT_EQ(TiffOrientation(block), o);
      const std::string before = block;
      ASSERT_TRUE(SetTiffOrientation(std::span<char>(block), 1));
      EXPECT_EQ(TiffOrientation(block), 1);
      // Only the value's two bytes change.
      size_t changed = 0;
      for (size_t i = 0; i < block.size(); ++i)
        changed += block[i] != before[i];
      // Values 1 to 8 leave the high byte at 0, so only the low byte can differ: 6 to 1 changes
      // one byte, 1 to 1 none.
      EXPECT_EQ(changed, o == 1 ? 0u : 1u);
    }
    // Out of range: read as 1, and the entry can be set.
    std::string nine =
        BuildTiff(big, {Dir{{tiff_test::Short(big, 0x0112, 9)}}}).bytes;
    EXPECT_EQ(TiffOrientation(nine), 1);
    EXPECT_TRUE(SetTiffOrientation(std::span<char>(nine), 1));
    // The stored value is read directly, at 8 bytes of header, 2 of count and 8 into the entry, or
    // offset 18. TiffOrientation would prove nothing here, since it returns 1 for a stored 9 as
    // well.
    EXPECT_EQ(Read16(nine, big, 8 + 2 + 8), 1);
    // Absent, of another type, in IFD1 only, or no block: 1, and nothing is
    // set.
    const std::string others[] = {
        BuildTiff(big, {Dir{{tiff_test::Long(big, 0x0100, 450)}}}).bytes,
        BuildTiff(big, {Dir{{tiff_test::Long(big, 0x0112, 6)}}}).bytes,
        BuildTiff(big, {Dir{}, Dir{{tiff_test::Short(big, 0x0112, 6)}}}).bytes,
        "II*",
    };
    // Each block is copied because the setter needs writable bytes. The LONG entry holding 6 reads
    // as 1 and is refused by the setter, which handles SHORT entries only.
    for (std::string block : others) {
      EXPECT_EQ(TiffOrientation(block), 1);
      const std::string before = block;
      EXPECT_FALSE(SetTiffOrientation(std::span<char>(block), 1));
      EXPECT_EQ(block, before);
    }
  }
}

TEST(JpegSegments, TiffWithoutThumbnailCutsAsStripThumbnail) {
  for (bool big : {false, true}) {
    const tiff_test::Block b = ThumbBlock(big);
    const std::string cut = TiffWithoutThumbnail(b.bytes);
    // The block is passed without the Exif prefix, so its new size is IFD1's offset itself.
    ASSERT_EQ(cut.size(), b.dir_offsets[1]) << big;
    auto parsed =
        ParseJPGChunks(kSoi + Seg(0xE1, ExifPayload(b.bytes)) + kScan);
    ASSERT_TRUE(parsed);
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(parsed->StripThumbnail(), std::nullopt);
    ::testing::internal::GetCapturedStdout();
    // Dropping the 6-byte prefix leaves the block as StripThumbnail cut it, which must match byte
    // for byte.
    EXPECT_EQ(parsed->GetExif()->data.substr(6), cut) << big;
  }
  // Metadata stored after IFD1, or no IFD1: unchanged.
  const std::string kept[] = {
      BuildTiff(false, {Dir{{Entry{0x8769, 4, 1, "", true}}}, Dir{}},
                std::string(6, '\0') + std::string(16, 'p'))
          .bytes,
      BuildTiff(false, {Dir{{tiff_test::Short(false, 0x0112, 6)}}}).bytes,
      "not a block",
  };
  for (const std::string& k : kept) EXPECT_EQ(TiffWithoutThumbnail(k), k);
}

TEST(JpegSegments, ParseTiffWalksChainsOnce) {
  // IFD0 -> IFD1 -> IFD0 ends after the two directories. (A next offset
  // must not exceed the bytes from the linking directory on, hence a tail.)
  tiff_test::Block b =
      BuildTiff(false, {Dir{}, Dir{{}, 8}}, std::string(16, 't'));
  // An empty directory takes 6 bytes, so without the tail IFD1 would have 6 bytes from its start,
  // fewer than the offset 8 it links to, and the link would count as none. The result's spans view
  // b.bytes, which must stay in place while they are used.
  auto t = parseTiff(std::span<char>(b.bytes.data(), b.bytes.size()));
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->Ifds.size(), 2u);
  // A next offset beyond the directory's own bytes counts as none.
  b = BuildTiff(true, {Dir{{}, 4000}});
  // Parsing again also replaces the earlier result, whose spans viewed the bytes b held before it
  // was assigned.
  t = parseTiff(std::span<char>(b.bytes.data(), b.bytes.size()));
  ASSERT_TRUE(t);
  ASSERT_EQ(t->Ifds.size(), 1u);
  // The directory has just 6 bytes of its own, so 4000 is dropped and reported as 0, without an
  // error.
  EXPECT_EQ(t->Ifds[0].NextIfdOffset, 0u);
  EXPECT_EQ(t->Order, ByteOrder::kBigEndian);
}

TEST(JpegSegments, DamagedStreams) {
  const std::string exif = Seg(0xE1, ExifPayload(ThumbBlock(false).bytes));
  // Bytes that do not form a whole segment end the parse successfully and go to the remainder,
  // while data that stops exactly where a segment should start is an error. The truncated case
  // keeps 20 bytes, 4 of them marker and length, hence the printed total of 16. A stored length of
  // 2 survives the round trip, although SetData would clear the field for an empty payload.
  struct Case {
    std::string name, file;
    bool ok;
    size_t segments;
    std::string stdout_text;
  } cases[] = {
      {"only soi and eoi", kSoi + kEoi, false, 0, ""},
      {"empty", "", false, 0, ""},
      {"garbage after soi", kSoi + "garbage", true, 1, ""},
      {"ff ff is no marker", kSoi + "\xFF\xFF\xD9", true, 1, ""},
      {"one byte left", kSoi + "\xFF", true, 1, ""},
      {"truncated segment", kSoi + exif.substr(0, 20), true, 1,
       "data short, total 16, needed " + std::to_string(exif.size() - 4) +
           "\n"},
      {"length field below 2", kSoi + std::string("\xFF\xE1\x00\x01xyz", 7),
       true, 1, ""},
      {"length 2 gives an empty payload",
       kSoi + std::string("\xFF\xFE\x00\x02", 4) + kScan, true, 3, ""},
      {"cut inside the length field", kSoi + "\xFF\xE1\x01", true, 1, ""},
      {"ends after a length field", kSoi + "\xFF\xE1\x00\x10", false, 0, ""},
  };
  for (const Case& tc : cases) {
    ::testing::internal::CaptureStdout();
    auto parsed = ParseJPGChunks(tc.file);
    // The capture is ended before the ASSERT below, which may leave the test early.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), tc.stdout_text)
        << tc.name;
    ASSERT_EQ(bool(parsed), tc.ok) << tc.name;
    if (!parsed) {
      // ErrInvalidChunkStart is the parse's normal end, so it must never reach the caller as a
      // failure.
      EXPECT_NE(parsed.error(), ErrInvalidChunkStart) << tc.name;
      continue;
    }
    EXPECT_EQ(parsed->Chunks.size(), tc.segments) << tc.name;
    // Nothing is lost: whatever was not a segment stays in the remainder.
    EXPECT_EQ(*parsed->Bytes(), tc.file) << tc.name;
  }
  // SOI and EOI both parse as segments; the error comes from looking for a third.
  auto eof = ParseJPGChunks(kSoi + kEoi);
  EXPECT_EQ(eof.error(), ErrEndOfData);
}

// A failed parse must not consume input. The two stray bytes are rejected, read again by hand to
// get past them, and the next call then starts exactly at SOI.
TEST(JpegSegments, SingleSegmentReader) {
  MemoryReader r(std::string("\x00\x01", 2) + kSoi);
  auto first = ParserJPGChunkFromReader(r);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), ErrInvalidChunkStart);
  // The reader was moved back: the same bytes are seen again.
  char b[2];
  ASSERT_EQ(*r.Read(b, 2), 2u);
  EXPECT_EQ(std::string(b, 2), std::string("\x00\x01", 2));
  auto soi = ParserJPGChunkFromReader(r);
  ASSERT_TRUE(soi);
  EXPECT_EQ((*soi)->Bytes(), kSoi);
}

// The error text has to name the path that could not be opened.
TEST(JpegSegments, MissingFileIsAnError) {
  auto r = FileReader::Open("/nonexistent/x.jpg");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("/nonexistent/x.jpg"));
}

}  // namespace
}  // namespace img
