/*
 * Checks the decoder from single entries up to whole blocks, using byte strings assembled by hand
 * with U16, U32 and EntryBytes. The tag tests run DecodeTag over tables of good, cut and wrapping
 * entries; the directory tests look at where DecodeDir stops, what it reads next and how much
 * memory it may use; the last test covers the header. Many checks look at the reader's position or
 * at the next offset, because a failed entry decides where reading goes on.
 */
#include "exif/tiff.h"

#include <gtest/gtest.h>

#include <cmath>

#include "exif/tiff_builder_for_test.h"

namespace tiff {
namespace {

using tiff_test::U16;
using tiff_test::U32;

// Makes one 12-byte entry. The value field is forced to 4 bytes: shorter values get trailing
// zeros, longer ones are cut, so out-of-line values must be passed as an offset.
std::string EntryBytes(bool big, uint16_t id, uint16_t type, uint32_t count,
                       const std::string& value4) {
  std::string v = value4;
  v.resize(4, '\0');
  return U16(big, id) + U16(big, type) + U32(big, count) + v;
}

TEST(TiffTag, ConvertsEveryTypeInBothOrders) {
  for (bool big : {false, true}) {
    const ByteOrder order =
        big ? ByteOrder::kBigEndian : ByteOrder::kLittleEndian;
    // Out-of-line values live at offset 12, right after the entry.
    struct Case {
      uint16_t type;
      uint32_t count;
      std::string value;
      Format format;
      // Expected integers; left empty for the other formats, where intVals must stay empty too.
      std::vector<int64_t> ints;
    } cases[] = {
        {DTByte, 2, "\x01\xFF", IntVal, {1, 255}},
        {DTSByte, 2, "\x01\xFF", IntVal, {1, -1}},
        {DTShort,
         3,
         U16(big, 7) + U16(big, 65535) + U16(big, 2),
         IntVal,
         {7, 65535, 2}},
        {DTSShort, 1, U16(big, 65535), IntVal, {-1}},
        {DTLong,
         2,
         U32(big, 0xFFFFFFFF) + U32(big, 5),
         IntVal,
         {0xFFFFFFFF, 5}},
        {DTSLong, 1, U32(big, 0xFFFFFFFE), IntVal, {-2}},
        {DTRational, 1, U32(big, 1) + U32(big, 3), RatVal, {}},
        {DTSRational, 1, U32(big, 0xFFFFFFFF) + U32(big, 3), RatVal, {}},
        {DTFloat, 1, U32(big, 0x3FC00000), FloatVal, {}},
        {DTDouble,
         1,
         U32(big, big ? 0x3FF80000 : 0) + U32(big, big ? 0 : 0x3FF80000),
         FloatVal,
         {}},
        {DTAscii, 6, std::string("abc\0de", 6), StringVal, {}},
        {DTUndefined, 3, "xyz", UndefVal, {}},
    };
    for (const Case& tc : cases) {
      SCOPED_TRACE(TypeName(tc.type) + (big ? " MM" : " II"));
      // Mirrors the decoder's rule: up to 4 bytes sit in the entry, anything longer is appended
      // behind it.
      const bool inline_value = tc.value.size() <= 4;
      std::string block = EntryBytes(big, 0x10, tc.type, tc.count,
                                     inline_value ? tc.value : U32(big, 12));
      if (!inline_value) block += tc.value;
      Reader r(block);
      auto tag = DecodeTag(r, order);
      ASSERT_TRUE(tag) << tag.error().text();
      // Holds for out-of-line values as well, because their bytes are taken from the block
      // directly and do not move the position.
      EXPECT_EQ(r.pos(), 12u);
      EXPECT_EQ(tag->Val, tc.value);
      EXPECT_EQ(tag->GetFormat(), tc.format);
      EXPECT_EQ(tag->intVals, tc.ints);
      if (tc.type == DTRational) {
        EXPECT_EQ(tag->ratVals[0], std::make_pair(int64_t{1}, int64_t{3}));
      }
      if (tc.type == DTSRational) {
        // The numerator 0xFFFFFFFF must be read as signed.
        EXPECT_EQ(tag->ratVals[0].first, -1);
      }
      if (tc.format == FloatVal) {
        // Both cases encode 1.5: 0x3FC00000 as a float, and as a double the high half 0x3FF80000
        // with a zero low half, which is why the table swaps the halves by byte order.
        EXPECT_DOUBLE_EQ(tag->floatVals[0], 1.5);
      }
      if (tc.type == DTAscii) {
        EXPECT_EQ(tag->strVal, "abc");
      }
      if (tc.format == IntVal) {
        EXPECT_EQ(tag->Int64(0).value(), tc.ints[0]);
        // One past the last value, the nearest index that must fail.
        EXPECT_FALSE(tag->Int64(int(tc.ints.size())));
      } else {
        EXPECT_EQ(
            tag->Int(0).error().text(),
            "cannot convert tag type '" + TypeName(tc.type) + "' into 'int'");
      }
    }
  }
}

TEST(TiffTag, BadEntries) {
  const bool le = false;
  const ByteOrder o = ByteOrder::kLittleEndian;
  struct Case {
    // An error ends in "EOF" when the block stops exactly between two fields and in "unexpected
    // EOF" when it stops inside one. In "value past the block", 8 bytes are wanted at offset 8 of
    // a 12-byte block. In "count beyond the block", 8 x 0x1FFFFFFF is 0xFFFFFFF8, which does not
    // wrap, so the bounds check refuses it.
    std::string name, block, error;
  } cases[] = {
      {"cut in the id", "\x01", "tiff: tag id read failed: unexpected EOF"},
      {"nothing", "", "tiff: tag id read failed: EOF"},
      {"cut in the type", U16(le, 1), "tiff: tag type read failed: EOF"},
      {"cut in the count", U16(le, 1) + U16(le, 3) + "\1",
       "tiff: tag component count read failed: unexpected EOF"},
      {"count all ones", EntryBytes(le, 1, DTShort, 0xFFFFFFFF, ""),
       "invalid Count offset in tag"},
      {"unknown type", EntryBytes(le, 1, 99, 1, ""), "zero length tag value"},
      {"count zero", EntryBytes(le, 1, DTShort, 0, ""),
       "zero length tag value"},
      {"value past the block", EntryBytes(le, 1, DTLong, 2, U32(le, 8)),
       "tiff: short read of tag value"},
      {"count beyond the block",
       EntryBytes(le, 1, DTDouble, 0x1FFFFFFF, U32(le, 0)),
       "tiff: short read of tag value"},
      {"no value offset", (U16(le, 1) + U16(le, 4) + U32(le, 2)),
       "tiff: tag value read failed: EOF"},
      {"inline value cut", (U16(le, 1) + U16(le, 3) + U32(le, 1) + "\1"),
       "tiff: tag offset read failed: unexpected EOF"},
  };
  for (const Case& tc : cases) {
    Reader r(tc.block);
    auto tag = DecodeTag(r, o);
    ASSERT_FALSE(tag) << tc.name;
    EXPECT_EQ(tag.error().text(), tc.error) << tc.name;
  }
  // Kept in a named variable because Reader only views the bytes and its constructor for temporary
  // strings is deleted.
  const std::string short_value = EntryBytes(le, 1, DTLong, 2, U32(le, 8));
  Reader r(short_value);
  // Compares with the shared constant itself, so that callers can test for this error without
  // matching its text.
  EXPECT_EQ(DecodeTag(r, o).error(), ErrShortReadTagValue);
}

// The value size is type size x count in unsigned 32-bit arithmetic. A size
// that wraps to 0 is a zero-length value, found before the value field is
// read; one that wraps to a small size reads that many bytes (inline or at
// the offset) but cannot hold Count values, so the tag is refused without
// converting or allocating anything for the count.
TEST(TiffTag, ValueSizeWrapsIn32Bits) {
  const bool le = false;
  struct Case {
    uint16_t type;
    // For example, DTShort with 0x80000000 needs 0x100000000 bytes, which leaves 0 in 32 bits;
    // with 0x80000002 it leaves 4.
    uint32_t count;
    std::string error;  // empty: the tag decodes
    size_t pos;         // reader position afterwards, from the entry start
  } cases[] = {
      {DTShort, 0x80000000, "zero length tag value", 8},
      {DTLong, 0x40000000, "zero length tag value", 8},
      {DTSLong, 0xC0000000, "zero length tag value", 8},
      {DTRational, 0x20000000, "zero length tag value", 8},
      {DTDouble, 0xE0000000, "zero length tag value", 8},
      {DTShort, 0x80000002, "tiff: short read of tag value", 12},      // 4
      {DTLong, 0x40000001, "tiff: short read of tag value", 12},       // 4
      {DTSRational, 0x20000001, "tiff: short read of tag value", 12},  // 8
      {DTFloat, 0x40000004, "tiff: short read of tag value", 12},      // 16
      {DTLong, 4, "", 12},  // the same 16 bytes without a wrap
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(TypeName(tc.type) + " x " + std::to_string(tc.count));
    // Out-of-line values point at offset 12, where 16 bytes follow.
    std::string block = EntryBytes(le, 0x10, tc.type, tc.count, U32(le, 12));
    // With 16 bytes present, the DTFloat case would pass a bounds check on its wrapped size of 16.
    // Only the separate wrap check can refuse it.
    block += std::string(16, '\x01');
    Reader r(block);
    auto tag = DecodeTag(r, ByteOrder::kLittleEndian);
    if (tc.error.empty()) {
      ASSERT_TRUE(tag) << tag.error().text();
      EXPECT_EQ(tag->intVals.size(), tc.count);
    } else {
      ASSERT_FALSE(tag);
      EXPECT_EQ(tag.error().text(), tc.error);
    }
    // Position 8 means that the value field was not touched, 12 that the entry was read to its
    // end.
    EXPECT_EQ(r.pos(), tc.pos);
  }

  // In a directory the walk stops at such an entry and, for a size that
  // wrapped to 0, reads the next-directory offset from its value field.
  const std::string dir =
      U16(le, 2) + EntryBytes(le, 1, DTShort, 1, U16(le, 5)) +
      EntryBytes(le, 2, DTLong, 0x40000000, U32(le, 0x44)) + U32(le, 0);
  Reader r(dir);
  auto d = DecodeDir(r, ByteOrder::kLittleEndian);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->dir.Tags.size(), 1u);
  // The zero offset written behind the entries is not reached: the second entry fails after 8
  // bytes, so its value field 0x44 is read in its place.
  EXPECT_EQ(d->next, 0x44);
}

TEST(TiffDir, StopsAtTheFirstBadEntryAndReadsNextOffsetFromThere) {
  const bool le = false;
  // Announces three entries, the last with unknown type 99. Its size comes out as 0, so decoding
  // fails after id, type and count.
  const std::string dir =
      U16(le, 3) + EntryBytes(le, 1, DTShort, 1, U16(le, 5)) +
      EntryBytes(le, 2, DTShort, 1, U16(le, 6)) +
      EntryBytes(le, 3, 99, 1, U32(le, 0x1234)) + U32(le, 0);
  Reader r(dir);
  auto d = DecodeDir(r, ByteOrder::kLittleEndian);
  ASSERT_TRUE(d) << d.error().text();
  ASSERT_EQ(d->dir.Tags.size(), 2u);
  EXPECT_EQ(d->dir.Tags[1].intVals[0], 6);
  EXPECT_EQ(d->next, 0x1234);  // the third entry's value field

  // The explicit string_view is needed: a bare literal would convert just as well to the deleted
  // std::string overload, making the call ambiguous.
  Reader empty(std::string_view(""));
  EXPECT_EQ(DecodeDir(empty, ByteOrder::kLittleEndian).error().text(),
            "tiff: failed to read IFD tag count: EOF");
  // No entries, then only two of the four bytes of the next offset.
  const std::string cut_bytes = U16(le, 0) + "\1\2";
  Reader cut(cut_bytes);
  EXPECT_EQ(DecodeDir(cut, ByteOrder::kLittleEndian).error().text(),
            "tiff: falied to read offset to next IFD: unexpected EOF");
  // A negative count reads no entries.
  const std::string negative_bytes = U16(le, 0x8000) + U32(le, 0);
  Reader negative(negative_bytes);
  // As a signed 16-bit number 0x8000 is -32768, so the next offset is read straight after the
  // count.
  auto n = DecodeDir(negative, ByteOrder::kLittleEndian);
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->dir.Tags.empty());
}

TEST(TiffDir, ManyEntriesSharingOneLargeValueAreBounded) {
  // 3000 entries all pointing at the same 60,000-byte value: converting
  // each would need gigabytes. The allowance stops the directory early.
  const bool le = false;
  const uint32_t n = 3000;
  // The value follows the count, the entries and the next offset: 2 + 36,000 + 4 = 36,006.
  const uint32_t value_at = 2 + 12 * n + 4;
  std::string block = U16(le, uint16_t(n));
  for (uint32_t i = 0; i < n; ++i) {
    block += EntryBytes(le, uint16_t(i), DTByte, 60000, U32(le, value_at));
  }
  block += U32(le, 0) + std::string(60000, 'v');
  Reader r(block);
  auto d = DecodeDir(r, ByteOrder::kLittleEndian);
  ASSERT_TRUE(d);
  // The block has 96,006 bytes, so the allowance is 16 x 96,006 + 1,048,576 = 2,584,672. Each
  // entry costs 60,000 raw plus 480,000 converted bytes, so four fit and the fifth is refused. The
  // limit of 100 leaves room for tuning the allowance.
  EXPECT_LT(d->dir.Tags.size(), 100u);
}

TEST(TiffDecode, HeaderAndChain) {
  // Header with first offset 8, then a directory with no entries and next offset 0. The length is
  // given because the data contains NUL bytes. An empty directory still counts as one.
  auto t = Decode(std::string_view("MM\0\x2A\0\0\0\x08\0\0\0\0\0\0", 14));
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->Order, ByteOrder::kBigEndian);
  EXPECT_EQ(t->Dirs.size(), 1u);
  // Byte order and marker are complete here, but only one of the four offset bytes is present.
  EXPECT_EQ(Decode(std::string_view("II\x2A\0\x08", 5)).error().text(),
            "tiff: could not read offset to first IFD");
  EXPECT_EQ(Decode(std::string_view("I")).error().text(),
            "tiff: could not read tiff byte order");
  EXPECT_EQ(TypeSize(DTRational), 8u);
  // Type 0 lies just below the known range and must not be given a size.
  EXPECT_EQ(TypeSize(0), 0u);
  EXPECT_EQ(FormatName(UndefVal), "undefined");
}

}  // namespace
}  // namespace tiff
