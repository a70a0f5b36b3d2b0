// TIFF structure as found in EXIF blocks: header, directory chain, tags and
// their converted values.
//
// Thread safety: no shared mutable state; values belong to their caller.
#ifndef EXIF_TIFF_H_
#define EXIF_TIFF_H_

#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tiff {

enum class ByteOrder { kLittleEndian, kBigEndian };

enum DataType : uint16_t {
  DTByte = 1,
  DTAscii = 2,
  DTShort = 3,
  DTLong = 4,
  DTRational = 5,
  DTSByte = 6,
  DTUndefined = 7,
  DTSShort = 8,
  DTSLong = 9,
  DTSRational = 10,
  DTFloat = 11,
  DTDouble = 12,
};

// Size in bytes of one value of a type; 0 for unknown types.
uint32_t TypeSize(uint16_t type);
// "byte", "ascii", ... for 1..12; "unknown" otherwise.
std::string TypeName(uint16_t type);

enum Format {
  IntVal = 0,
  FloatVal = 1,
  RatVal = 2,
  StringVal = 3,
  UndefVal = 4,
  OtherVal = 5
};
// "int", "float", "rational", "string", "undefined", "other".
std::string FormatName(Format f);

// "tiff: short read of tag value".
extern const base::Error ErrShortReadTagValue;

// A cursor over a TIFF block: a position with random access to the block.
// Copies share one allowance for converted tag values, so a directory whose
// entries all point at the same large value cannot multiply the memory use.
class Reader {
 public:
  explicit Reader(std::string_view data, size_t pos = 0);
  // The reader only views its block: a temporary would dangle.
  explicit Reader(std::string&& data, size_t pos = 0) = delete;
  std::string_view data() const { return data_; }
  size_t pos() const { return pos_; }
  void set_pos(size_t pos) { pos_ = pos; }
  // Reads n bytes at the position and advances; on a short read moves to the
  // end and returns the error text "EOF" (nothing left) or "unexpected EOF".
  base::Result<std::string_view> ReadBytes(size_t n);
  // Takes n bytes from the allowance for converted values; false when it is
  // used up.
  bool Charge(uint64_t n);

 private:
  std::string_view data_;
  size_t pos_;
  std::shared_ptr<uint64_t> allowance_;
};

struct Tag {
  uint16_t Id = 0;
  uint16_t Type = 0;
  uint32_t Count = 0;
  std::string Val;
  uint32_t ValOffset = 0;
  ByteOrder order = ByteOrder::kLittleEndian;
  std::vector<int64_t> intVals;
  std::vector<double> floatVals;
  std::vector<std::pair<int64_t, int64_t>> ratVals;
  std::string strVal;
  Format format = OtherVal;

  Format GetFormat() const { return format; }
  // The i-th integer value; "cannot convert tag type '<type>' into 'int'"
  // for non-integer tags, an error for an index out of range.
  base::Result<int> Int(int i) const;
  base::Result<int64_t> Int64(int i) const;
};

struct Dir {
  std::vector<Tag> Tags;
};

struct Tiff {
  std::vector<Dir> Dirs;
  ByteOrder Order = ByteOrder::kLittleEndian;
};

// Decodes one 12-byte entry at the reader's position.
base::Result<Tag> DecodeTag(Reader& r, ByteOrder order);

struct DirAndNext {
  Dir dir;
  int32_t next = 0;
};
// Decodes the directory at the reader's position and returns it with the
// offset of the next directory.
base::Result<DirAndNext> DecodeDir(Reader& r, ByteOrder order);

// Decodes a whole TIFF block: header then the directory chain.
base::Result<Tiff> Decode(std::string_view data);
// Reads the whole stream, then decodes it.
base::Result<Tiff> Decode(std::istream& in);

}  // namespace tiff

#endif  // EXIF_TIFF_H_
