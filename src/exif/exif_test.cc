#include "exif/exif.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "exif/tiff.h"
#include "exif/tiff_builder_for_test.h"
#include "img/decode.h"
#include "testing/test_util.h"

namespace exif {
namespace {

using ::testing::HasSubstr;
using tiff_test::BuildTiff;
using tiff_test::Dir;
using tiff_test::Entry;
using tiff_test::Long;
using tiff_test::Short;
using tiff_test::U32;

const std::string kThumb = "\xFF\xD8 tiny thumbnail \xFF\xD9";

std::string Seg(uint8_t marker, const std::string& payload) {
  const size_t n = payload.size() + 2;
  return std::string{'\xFF', char(marker), char(n >> 8), char(n & 0xFF)} +
         payload;
}

std::string JpegWith(const std::string& segments) {
  return std::string("\xFF\xD8", 2) + segments +
         Seg(0xDA, std::string("\1\1\0\0\x3F\0", 6)) + "\x12\x34\xFF\xD9";
}

std::string ExifSeg(const std::string& block) {
  return Seg(0xE1, std::string("Exif\0\0", 6) + block);
}

Entry ThumbOffset() { return Entry{0x0201, 4, 1, "", true}; }

// IFD0 (with extra entries) -> IFD1 holding the thumbnail tags; thumbnail as
// the tail.
std::string CameraBlock(bool big, std::vector<Entry> ifd0 = {},
                        std::vector<Entry> ifd1 = {}) {
  if (ifd1.empty()) {
    ifd1 = {ThumbOffset(), Long(big, 0x0202, uint32_t(kThumb.size()))};
  }
  ifd0.insert(ifd0.begin(), Short(big, 0x0112, 1));
  return BuildTiff(big, {Dir{ifd0}, Dir{ifd1}}, kThumb).bytes;
}

base::Result<std::string> Thumb(const std::string& bytes) {
  std::istringstream in(bytes);
  return GetThumbnail(in);
}

TEST(ExifThumbnail, FromBothByteOrdersAndAllContainers) {
  for (bool big : {false, true}) {
    const std::string block = CameraBlock(big);
    struct Case {
      std::string name, bytes;
    } cases[] = {
        {"jpeg", JpegWith(Seg(0xE0, "JFIF") + ExifSeg(block))},
        {"tiff", block},
        {"raw exif", std::string("Exif\0\0", 6) + block},
    };
    for (const Case& tc : cases) {
      auto t = Thumb(tc.bytes);
      ASSERT_TRUE(t) << tc.name << big << ": " << t.error().text();
      EXPECT_EQ(*t, kThumb) << tc.name << big;
    }
  }
}

TEST(ExifThumbnail, RealCameraFile) {
  const std::string file = testing_util::ReadFileOrDie(
      testing_util::TestDataPath("formats/tiny_canon_40d_100x68.jpg"));
  auto t = Thumb(file);
  ASSERT_TRUE(t) << t.error().text();
  // The stored thumbnail is itself a whole JPEG, and a view of the file.
  EXPECT_NE(file.find(*t), std::string::npos);
  auto im = img::DecodeImageBytes(*t);
  ASSERT_TRUE(im) << im.error().text();
  EXPECT_GT(im->width, 0);
}

TEST(ExifThumbnail, Errors) {
  const bool le = false;
  std::string self_link = CameraBlock(le);
  self_link.replace(8 + 2 + 12, 4, U32(le, 8));  // IFD0 -> IFD0
  // IFD0 -> IFD1 -> IFD0.
  const std::string loop2 =
      BuildTiff(le, {Dir{}, Dir{{ThumbOffset()}, 8u}}, kThumb).bytes;
  std::string xx = CameraBlock(le);
  xx[0] = xx[1] = 'X';
  const std::string rational_offset = CameraBlock(
      le, {},
      {Entry{0x0201, 5, 1, U32(le, 40) + U32(le, 1)}, Long(le, 0x0202, 4)});
  const std::string no_offset_tag = CameraBlock(le, {}, {Long(le, 0x0202, 4)});
  const std::string gps_past_end = CameraBlock(le, {Long(le, 0x8825, 5000)});
  const std::string gps_negative = CameraBlock(le, {Long(le, 0x8825, 0)});
  const std::string range_outside =
      CameraBlock(le, {}, {Long(le, 0x0201, 20), Long(le, 0x0202, 100000)});
  const std::string offset_over_int32 =
      CameraBlock(le, {}, {Long(le, 0x0201, 0x80000000u), Long(le, 0x0202, 1)});
  // A count whose byte size wraps 32 bits (8 x 0x20000001) is rejected
  // without allocating; the directory ends there and its next offset is read
  // from the following entry, which points nowhere.
  const std::string wrapping_count = CameraBlock(
      le, {},
      {Entry{0x0201, 5, 0x20000001, U32(le, 8) + U32(le, 0)}, ThumbOffset()});
  const std::string xmp =
      Seg(0xE1, std::string("http://ns.adobe.com/xap/1.0/\0x", 30));
  struct Case {
    std::string name, bytes, error;
    bool substring = false;  // error is only part of the text
  } cases[] = {
      {"empty stream", "", "exif: error reading 4 byte header, got 0, EOF"},
      {"three bytes", "\xFF\xD8\xFF",
       "exif: error reading 4 byte header, got 3, unexpected EOF"},
      {"no app1", JpegWith(Seg(0xE0, "JFIF")), "EOF"},
      {"xmp before exif", JpegWith(xmp + ExifSeg(CameraBlock(le))),
       "exif: failed to find exif intro marker"},
      {"app1 cut short", JpegWith("").substr(0, 2) + "\xFF\xE1\x01\x00Exif",
       "unexpected EOF"},
      {"no offset tag", JpegWith(ExifSeg(no_offset_tag)),
       "exif: tag \"ThumbJPEGInterchangeFormat\" is not present"},
      {"rational offset", JpegWith(ExifSeg(rational_offset)),
       "cannot convert tag type 'rational' into 'int'"},
      {"self link", JpegWith(ExifSeg(self_link)),
       "exif: decode failed (tiff: recursive IFD) "},
      {"two-directory loop", JpegWith(ExifSeg(loop2)),
       "exif: decode failed (tiff: recursive IFD) "},
      {"XX order", JpegWith(ExifSeg(xx)),
       "exif: decode failed (tiff: could not read tiff byte order) "},
      {"not 42", JpegWith(ExifSeg(std::string("II\x2B\0\x08\0\0\0", 8))),
       "exif: decode failed (tiff: could not find special tiff marker) "},
      {"first IFD past the end",
       JpegWith(ExifSeg(std::string("II\x2A\0\xFF\0\0\0", 8))),
       "exif: decode failed (tiff: seek offset after EOF) "},
      {"first IFD negative",
       JpegWith(ExifSeg(std::string("II\x2A\0\0\0\0\x80", 8))),
       "exif: decode failed (tiff: seek to IFD failed) "},
      {"no directory", JpegWith(ExifSeg(std::string("II\x2A\0\0\0\0\0", 8))),
       "exif: parser 0 failed (Invalid exif data)"},
      {"gps pointer past the end", JpegWith(ExifSeg(gps_past_end)),
       "loading GPS sub-IFD: exif: sub-IFD GPSInfoIFDPointer decode failed: "
       "tiff: failed to read IFD tag count: EOF\n"},
      {"raw exif bad header", std::string("Exif\0\1", 6) + CameraBlock(le),
       "exif: unexpected raw exif header; got \"Exif\\x00\\x01\", want "
       "\"Exif\\x00\\x00\""},
      {"raw exif cut", "Exif\0", "exif: unexpected raw exif header read error"},
      {"range outside the block", JpegWith(ExifSeg(range_outside)), "outside",
       true},
      {"offset over int32", JpegWith(ExifSeg(offset_over_int32)), "32-bit",
       true},
      {"wrapping count", JpegWith(ExifSeg(wrapping_count)),
       "exif: decode failed (tiff: seek offset after EOF) "},
  };
  for (const Case& tc : cases) {
    auto t = Thumb(tc.bytes);
    ASSERT_FALSE(t) << tc.name;
    if (tc.substring) {
      EXPECT_THAT(t.error().text(), HasSubstr(tc.error)) << tc.name;
    } else {
      EXPECT_EQ(t.error().text(), tc.error) << tc.name;
    }
  }
  // The GPS directory at offset 0 reads the header as a directory: fine.
  EXPECT_TRUE(Thumb(JpegWith(ExifSeg(gps_negative))));
}

TEST(ExifThumbnail, SubDirectoriesAreLoaded) {
  const bool big = true;
  // IFD0 -> Exif sub-IFD (holding the Interoperability pointer) -> interop.
  // Directories 1 and 2 are reached as sub-directories, not as a chain.
  const uint32_t exif_at = 8 + 2 + 2 * 12 + 4;
  const uint32_t interop_at = exif_at + 2 + 2 * 12 + 4;
  const std::string block =
      BuildTiff(
          big, {Dir{{Long(big, 0x8769, exif_at), Short(big, 0x0112, 6)}, 0u},
                Dir{{Long(big, 0xA005, interop_at), Short(big, 0xA001, 1)}, 0u},
                Dir{{Entry{0x0001, 2, 4, "R98"}}, 0u}})
          .bytes;
  std::istringstream in(block);
  auto x = Decode(in);
  ASSERT_TRUE(x) << x.error().text();
  EXPECT_EQ(x->Tiff.Dirs.size(), 1u);
  EXPECT_EQ(x->Get("Orientation")->Int(0).value(), 6);
  EXPECT_EQ(x->Get("ColorSpace")->Int(0).value(), 1);
  EXPECT_EQ(x->Get("InteroperabilityIndex")->strVal, "R98");
  EXPECT_FALSE(x->Get("ThumbJPEGInterchangeFormat"));
}

TEST(ExifTables, SizesAndKnownIds) {
  EXPECT_EQ(exifFields().size(), 86u);
  EXPECT_EQ(gpsFields().size(), 31u);
  EXPECT_EQ(gpsFields().at(0x1E), "GPSDifferential");
  EXPECT_EQ(exifFields().at(0x8769), ExifIFDPointer);
  EXPECT_EQ(exifFields().at(0x8825), GPSInfoIFDPointer);
  EXPECT_EQ(exifFields().at(0xA005), InteroperabilityIFDPointer);
  EXPECT_EQ(exifFields().count(0x0201), 0u);
  EXPECT_EQ(thumbnailFields().at(0x0202), ThumbJPEGInterchangeFormatLength);
}

}  // namespace
}  // namespace exif
