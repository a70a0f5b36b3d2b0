/*
 * Decodes a TIFF block held in memory: the header gives the byte order and the offset of the first
 * directory, and each directory gives the offset of the next. Decode walks that chain with
 * DecodeDir, which calls DecodeTag for one entry after another; DecodeTag copies the raw value
 * into Val and has Convert fill the member that suits the type. One Reader serves the whole walk,
 * so its position and its memory allowance carry over from entry to entry. A bad entry only ends
 * its directory early, while a bad header, entry count or next offset fails the decode.
 */
#include "exif/tiff.h"

#include <cstring>
#include <iterator>
#include <unordered_set>

namespace tiff {

const base::Error ErrShortReadTagValue("tiff: short read of tag value");

namespace {

// The caller must supply at least two bytes, as no length is checked here. Bytes 01 02 give 258 in
// big-endian order and 513 in little-endian order.
uint16_t Get16(std::string_view b, ByteOrder o) {
  const auto* u = reinterpret_cast<const uint8_t*>(b.data());
  return o == ByteOrder::kBigEndian ? uint16_t((u[0] << 8) | u[1])
                                    : uint16_t((u[1] << 8) | u[0]);
}

uint32_t Get32(std::string_view b, ByteOrder o) {
  const auto* u = reinterpret_cast<const uint8_t*>(b.data());
  if (o == ByteOrder::kBigEndian) {
    // Widening before the shift matters: a byte of 0x80 or more moved up by 24 would not fit a
    // signed int.
    return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) |
           (uint32_t{u[2]} << 8) | uint32_t{u[3]};
  }
  return (uint32_t{u[3]} << 24) | (uint32_t{u[2]} << 16) |
         (uint32_t{u[1]} << 8) | uint32_t{u[0]};
}

uint64_t Get64(std::string_view b, ByteOrder o) {
  // Both halves are read in the block's order, so only their rank is left to choose: the first
  // half is the high one in big-endian data.
  const uint64_t first = Get32(b, o), second = Get32(b.substr(4), o);
  return o == ByteOrder::kBigEndian ? (first << 32) | second
                                    : (second << 32) | first;
}

base::Error Wrap(const char* prefix, const base::Error& cause) {
  return base::Error(std::string(prefix) + cause.text());
}

// Memory for converted values a block may use: generous for real files, in
// which values do not overlap, yet bounded for crafted ones.
uint64_t AllowanceFor(size_t block_size) {
  // A block of 1,000 bytes gets 16,000 + 1,048,576 = 1,064,576 bytes; the cap of 256 MiB takes
  // over for blocks of about 16 MiB.
  const uint64_t a = 16 * uint64_t{block_size} + (uint64_t{1} << 20);
  return std::min<uint64_t>(a, uint64_t{256} << 20);
}

Format FormatOf(uint16_t type) {
  switch (type) {
    case DTByte:
    case DTShort:
    case DTLong:
    case DTSByte:
    case DTSShort:
    case DTSLong:
      return IntVal;
    case DTFloat:
    case DTDouble:
      return FloatVal;
    case DTRational:
    case DTSRational:
      return RatVal;
    case DTAscii:
      return StringVal;
    case DTUndefined:
      return UndefVal;
    default:
      return OtherVal;
  }
}

// Converts the raw value bytes; the size was checked against Count.
void Convert(Tag& t) {
  // The loops below index v without bounds checks. They rely on Val holding exactly TypeSize x
  // Count bytes, which is why DecodeTag turns away wrapped sizes before calling this.
  const std::string_view v = t.Val;
  const ByteOrder o = t.order;
  const size_t n = t.Count;
  switch (t.Type) {
    case DTByte:
    case DTSByte:
      t.intVals.reserve(n);
      for (size_t i = 0; i < n; ++i) {
        const auto b = static_cast<uint8_t>(v[i]);
        // The narrow signed cast must come before widening: byte 0xFF becomes -1 for DTSByte and
        // 255 for DTByte. The 16-bit and 32-bit cases follow the same pattern.
        t.intVals.push_back(t.Type == DTSByte ? int64_t{static_cast<int8_t>(b)}
                                              : int64_t{b});
      }
      break;
    case DTShort:
    case DTSShort:
      t.intVals.reserve(n);
      for (size_t i = 0; i < n; ++i) {
        const uint16_t s = Get16(v.substr(2 * i), o);
        t.intVals.push_back(
            t.Type == DTSShort ? int64_t{static_cast<int16_t>(s)} : int64_t{s});
      }
      break;
    case DTLong:
    case DTSLong:
      t.intVals.reserve(n);
      for (size_t i = 0; i < n; ++i) {
        const uint32_t l = Get32(v.substr(4 * i), o);
        t.intVals.push_back(t.Type == DTSLong ? int64_t{static_cast<int32_t>(l)}
                                              : int64_t{l});
      }
      break;
    case DTRational:
    case DTSRational:
      t.ratVals.reserve(n);
      for (size_t i = 0; i < n; ++i) {
        // Numerator first, then denominator, 8 bytes per pair. Nothing is divided, so a zero
        // denominator is stored as it stands.
        const uint32_t num = Get32(v.substr(8 * i), o);
        const uint32_t den = Get32(v.substr(8 * i + 4), o);
        if (t.Type == DTSRational) {
          t.ratVals.emplace_back(static_cast<int32_t>(num),
                                 static_cast<int32_t>(den));
        } else {
          t.ratVals.emplace_back(num, den);
        }
      }
      break;
    case DTFloat:
      t.floatVals.reserve(n);
      for (size_t i = 0; i < n; ++i) {
        const uint32_t bits = Get32(v.substr(4 * i), o);
        float f;
        // Copies the bit pattern rather than converting the number: 0x3FC00000 becomes 1.5f, not
        // 1069547520.
        std::memcpy(&f, &bits, sizeof f);
        t.floatVals.push_back(f);
      }
      break;
    case DTDouble:
      t.floatVals.reserve(n);
      for (size_t i = 0; i < n; ++i) {
        const uint64_t bits = Get64(v.substr(8 * i), o);
        double d;
        std::memcpy(&d, &bits, sizeof d);
        t.floatVals.push_back(d);
      }
      break;
    case DTAscii: {
      // The text ends at the first NUL, so "abc\0de" gives "abc" while Val keeps all six bytes.
      // Without a NUL the whole value is taken.
      const size_t zero = v.find('\0');
      t.strVal =
          std::string(zero == std::string_view::npos ? v : v.substr(0, zero));
      break;
    }
    default:
      break;
  }
  t.format = FormatOf(t.Type);
}

// Bytes a converted tag holds beside its raw value.
uint64_t ConvertedSize(uint16_t type, uint64_t count) {
  // Integers and floats widen to 8 bytes each and a rational to a pair of 8-byte integers, so
  // 60,000 DTByte values cost 480,000 bytes here. The 64-bit count keeps the product from
  // wrapping.
  switch (FormatOf(type)) {
    case IntVal:
    case FloatVal:
      return count * 8;
    case RatVal:
      return count * 16;
    case StringVal:
      return count;
    default:
      return 0;
  }
}

}  // namespace

uint32_t TypeSize(uint16_t type) {
  switch (type) {
    case DTByte:
    case DTAscii:
    case DTSByte:
    case DTUndefined:
      return 1;
    case DTShort:
    case DTSShort:
      return 2;
    case DTLong:
    case DTSLong:
    case DTFloat:
      return 4;
    case DTRational:
    case DTSRational:
    case DTDouble:
      return 8;
    default:
      // DecodeTag multiplies by this, so an unknown type ends up refused as a zero-length value.
      return 0;
  }
}

std::string TypeName(uint16_t type) {
  static const char* const kNames[] = {
      "byte",        "ascii",           "short",     "long",
      "rational",    "signed byte",     "undefined", "signed short",
      "signed long", "signed rational", "float",     "double"};
  // The table starts at type 1, hence the shift by one; its order must match the DataType values.
  if (type >= 1 && type <= 12) return kNames[type - 1];
  return "unknown";
}

std::string FormatName(Format f) {
  static const char* const kNames[] = {"int",    "float",     "rational",
                                       "string", "undefined", "other"};
  const int i = static_cast<int>(f);
  return i >= 0 && i < 6 ? kNames[i] : "other";
}

Reader::Reader(std::string_view data, size_t pos)
    : data_(data),
      pos_(pos),
      allowance_(std::make_shared<uint64_t>(AllowanceFor(data.size()))) {}

base::Result<std::string_view> Reader::ReadBytes(size_t n) {
  // A position past the end counts as nothing left; a plain subtraction would wrap to a huge size.
  const size_t left = pos_ < data_.size() ? data_.size() - pos_ : 0;
  if (left < n) {
    pos_ = std::max(pos_, data_.size());
    return base::Unexpected(left == 0 ? "EOF" : "unexpected EOF");
  }
  std::string_view out = data_.substr(pos_, n);
  pos_ += n;
  return out;
}

bool Reader::Charge(uint64_t n) {
  // A refused charge takes nothing, so a smaller value may still fit later.
  if (n > *allowance_) return false;
  *allowance_ -= n;
  return true;
}

base::Result<int64_t> Tag::Int64(int i) const {
  if (format != IntVal) {
    return base::Unexpected("cannot convert tag type '" + TypeName(Type) +
                            "' into '" + FormatName(IntVal) + "'");
  }
  // The sign is tested first, since a negative index cast to size_t would turn into a huge one.
  if (i < 0 || static_cast<size_t>(i) >= intVals.size()) {
    return base::Unexpected("tiff: index " + std::to_string(i) +
                            " out of range of " +
                            std::to_string(intVals.size()) + " values");
  }
  return intVals[static_cast<size_t>(i)];
}

base::Result<int> Tag::Int(int i) const {
  auto v = Int64(i);
  if (!v) return base::Unexpected(v.error());
  // Type and index were checked by Int64; what remains is range. A DTLong of 4294967295 is
  // available through Int64 but is an error here.
  if (*v < INT32_MIN || *v > INT32_MAX) {
    return base::Unexpected("tiff: value " + std::to_string(*v) +
                            " does not fit a 32-bit integer");
  }
  return static_cast<int>(*v);
}

// Reads id, type, count and value field in file order. On failure the reader stays where the last
// read left it, and DecodeDir continues from that spot.
base::Result<Tag> DecodeTag(Reader& r, ByteOrder order) {
  Tag t;
  t.order = order;
  auto b = r.ReadBytes(2);
  if (!b)
    return base::Unexpected(Wrap("tiff: tag id read failed: ", b.error()));
  t.Id = Get16(*b, order);
  b = r.ReadBytes(2);
  if (!b)
    return base::Unexpected(Wrap("tiff: tag type read failed: ", b.error()));
  t.Type = Get16(*b, order);
  b = r.ReadBytes(4);
  if (!b) {
    return base::Unexpected(
        Wrap("tiff: tag component count read failed: ", b.error()));
  }
  t.Count = Get32(*b, order);
  if (t.Count == 0xFFFFFFFF)
    return base::Unexpected("invalid Count offset in tag");

  // The value size is unsigned 32-bit arithmetic, as TIFF readers compute
  // it: a count whose byte size wraps to 0 is a zero-length value, and one
  // that wraps to a small size is read as that size and then rejected below,
  // because its bytes cannot hold Count values.
  const uint32_t size = TypeSize(t.Type) * t.Count;
  if (size == 0) return base::Unexpected("zero length tag value");
  // Repeats the product in 64 bits to detect a wrap: DTLong with count 0x40000001 needs
  // 0x100000004 bytes, but size says 4.
  const bool wrapped = uint64_t{TypeSize(t.Type)} * t.Count != size;

  // A value of more than 4 bytes does not fit the entry, so the field holds its offset from the
  // start of the block instead.
  if (size > 4) {
    b = r.ReadBytes(4);
    if (!b)
      return base::Unexpected(Wrap("tiff: tag value read failed: ", b.error()));
    t.ValOffset = Get32(*b, order);
    const std::string_view block = r.data();
    // The offset is compared first so that the subtraction cannot go below zero. In a 20-byte
    // block, offset 12 leaves room for at most 8 bytes.
    if (wrapped || t.ValOffset > block.size() ||
        size > block.size() - t.ValOffset) {
      return base::Unexpected(ErrShortReadTagValue);
    }
    // Charged before the copy, so a refused value allocates neither Val nor its converted form.
    // Inline values are not charged, being 4 bytes at most.
    if (!r.Charge(size + ConvertedSize(t.Type, t.Count))) {
      return base::Unexpected(ErrShortReadTagValue);
    }
    t.Val = std::string(block.substr(t.ValOffset, size));
  } else {
    b = r.ReadBytes(size);
    if (!b)
      return base::Unexpected(
          Wrap("tiff: tag offset read failed: ", b.error()));
    t.Val = std::string(*b);
    // Skips the unused rest of the 4-byte field so that the next entry starts at the right place;
    // a DTShort with count 1 leaves 2 bytes to skip.
    auto pad = r.ReadBytes(4 - size);
    if (!pad) {
      return base::Unexpected(
          Wrap("tiff: tag offset read failed: ", pad.error()));
    }
    if (wrapped) return base::Unexpected(ErrShortReadTagValue);
  }
  Convert(t);
  return t;
}

base::Result<DirAndNext> DecodeDir(Reader& r, ByteOrder order) {
  DirAndNext out;
  auto b = r.ReadBytes(2);
  if (!b) {
    return base::Unexpected(
        Wrap("tiff: failed to read IFD tag count: ", b.error()));
  }
  // The count is taken as signed: 0x8000 becomes -32768 and the loop does not run.
  const auto count = static_cast<int16_t>(Get16(*b, order));
  for (int i = 0; i < count; ++i) {
    auto tag = DecodeTag(r, order);
    if (!tag) break;  // keep the entries so far; the failure is not reported
    out.dir.Tags.push_back(std::move(*tag));
  }
  // After an early stop this reads from wherever the failed entry left the reader, not from behind
  // the last entry.
  b = r.ReadBytes(4);
  if (!b) {
    return base::Unexpected(
        Wrap("tiff: falied to read offset to next IFD: ", b.error()));
  }
  // Offsets from 0x80000000 up turn negative here, which Decode reports as a failed seek.
  out.next = static_cast<int32_t>(Get32(*b, order));
  return out;
}

base::Result<Tiff> Decode(std::string_view data) {
  Tiff t;
  if (data.size() < 2 ||
      !(data.substr(0, 2) == "II" || data.substr(0, 2) == "MM")) {
    return base::Unexpected("tiff: could not read tiff byte order");
  }
  t.Order = data[0] == 'M' ? ByteOrder::kBigEndian : ByteOrder::kLittleEndian;
  if (data.size() < 4 || Get16(data.substr(2), t.Order) != 42) {
    return base::Unexpected("tiff: could not find special tiff marker");
  }
  if (data.size() < 8) {
    return base::Unexpected("tiff: could not read offset to first IFD");
  }
  // Created once for the whole chain, so that all directories draw on a single allowance.
  Reader r(data);
  int64_t offset = static_cast<int32_t>(Get32(data.substr(4), t.Order));
  // Every directory offset walked so far: a chain that comes back to any of
  // them would never end.
  std::unordered_set<int64_t> seen;
  while (offset != 0) {
    if (offset < 0) return base::Unexpected("tiff: seek to IFD failed");
    if (static_cast<uint64_t>(offset) >= data.size()) {
      return base::Unexpected("tiff: seek offset after EOF");
    }
    seen.insert(offset);
    r.set_pos(static_cast<size_t>(offset));
    auto d = DecodeDir(r, t.Order);
    if (!d) return base::Unexpected(d.error());
    // Offset 0 is never inserted, so the normal end of the chain does not match. A repeat discards
    // the directories decoded so far and returns only the error.
    if (seen.count(d->next)) return base::Unexpected("tiff: recursive IFD");
    t.Dirs.push_back(std::move(d->dir));
    offset = d->next;
  }
  return t;
}

base::Result<Tiff> Decode(std::istream& in) {
  // Stream buffer iterators take the bytes unformatted; formatted extraction would skip whitespace
  // bytes.
  std::string data{std::istreambuf_iterator<char>(in),
                   std::istreambuf_iterator<char>()};
  if (in.bad()) return base::Unexpected("tiff: could not read data");
  // The local buffer may go away afterwards because the tags hold their own copies of the values.
  return Decode(std::string_view(data));
}

}  // namespace tiff
