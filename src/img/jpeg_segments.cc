/*
 * Splits a JPEG into its leading marker segments and an unparsed remainder, lets callers edit
 * metadata in the segments, and joins everything again. Parsing pulls segments from a seekable
 * reader until the bytes no longer form one, puts those bytes back, and keeps the reader in the
 * result so that JPGChunks::Bytes can append the rest. The metadata edits change the chunk list or
 * a chunk's data, so they have to come before the output is built. The TIFF functions work on
 * spans into the caller's buffer: a parsed Tiff is a view, valid only while that buffer stays in
 * place.
 */
#include "img/jpeg_segments.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <unordered_set>

#include "base/log.h"
#include "platform/files.h"
#include "platform/os_error.h"

namespace img {

// The reader stands at the first byte that is not part of a segment when this comes back, which is
// how a parse normally ends.
const base::Error ErrInvalidChunkStart("invalid chunk start");
// Nothing was left where a marker, a length field or a payload had to start. Bytes of the segment
// already read are not put back.
const base::Error ErrEndOfData("EOF");

namespace {

// The first 20 bytes of the XMP segment identifier, shared by the standard
// packet ("http://ns.adobe.com/xap/1.0/") and extended XMP.
constexpr std::string_view kXmpPrefix = "http://ns.adobe.com/";

// The field counts its own two bytes and is big-endian: a payload of 300 bytes gives 302, stored
// as 01 2E. Payloads above 65533 bytes would wrap, so callers have to keep below that.
std::string LengthField(size_t payload_size) {
  const uint32_t v = static_cast<uint32_t>(payload_size + 2) & 0xFFFF;
  return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
}

// The bytes go through uint8_t because a plain char may be signed, and a byte such as 0x87 would
// then smear its sign over the result. The caller checks that two bytes are there.
uint16_t Read16(const char* p, ByteOrder order) {
  const auto* u = reinterpret_cast<const uint8_t*>(p);
  return order == ByteOrder::kBigEndian ? uint16_t((u[0] << 8) | u[1])
                                        : uint16_t((u[1] << 8) | u[0]);
}

uint32_t Read32(const char* p, ByteOrder order) {
  const auto* u = reinterpret_cast<const uint8_t*>(p);
  if (order == ByteOrder::kBigEndian) {
    return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) |
           (uint32_t{u[2]} << 8) | uint32_t{u[3]};
  }
  return (uint32_t{u[3]} << 24) | (uint32_t{u[2]} << 16) |
         (uint32_t{u[1]} << 8) | uint32_t{u[0]};
}

// Only builds the message; the range test is the caller's. For example: "tiff: IFD at 900 (+2) out
// of range of a 512-byte block".
base::Error OutOfRange(const char* what, uint64_t pos, uint64_t need,
                       uint64_t size) {
  char buf[160];
  std::snprintf(buf, sizeof buf,
                "tiff: %s at %" PRIu64 " (+%" PRIu64
                ") out of range of a %" PRIu64 "-byte block",
                what, pos, need, size);
  return base::Error(buf);
}

// Bytes of one value of a TIFF field type; 0 for unknown types.
uint64_t TiffTypeSize(uint16_t type) {
  // Indexed by the type code. A size of 0 makes ReferencedEnd treat the value as inline, so an
  // unknown type never extends the end.
  static constexpr uint8_t kSizes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
  return type < std::size(kSizes) ? kSizes[type] : 0;
}

// The end of everything IFD0 refers to: its own entries, their out-of-line
// values, and the Exif, GPS and Interoperability sub-directories with their
// values. Cutting the block before this end would lose metadata.
uint64_t ReferencedEnd(const Tiff& t) {
  // Offsets inside a TIFF count from the start of the block, so all reads below index the whole
  // block and not one directory's span.
  const std::span<const char> raw = t.raw;
  uint64_t end = 0;
  std::vector<uint64_t> todo = {
      static_cast<uint64_t>(t.Ifds[0].raw.data() - t.raw.data())};
  std::unordered_set<uint64_t> seen;
  while (!todo.empty()) {
    const uint64_t o = todo.back();
    todo.pop_back();
    // A directory reached twice is walked once, which also stops pointer loops.
    if (!seen.insert(o).second || o + 2 > raw.size()) continue;
    // IFD0, Exif, GPS and Interoperability make four; more means a crafted
    // block, which keeps its thumbnail.
    if (seen.size() > 8) return raw.size() + 1;
    const uint64_t count = Read16(raw.data() + o, t.Order);
    // Entry count (2), 12 bytes per entry, next-IFD link (4): a directory at 8 with 2 entries ends
    // at 8 + 2 + 24 + 4 = 38.
    const uint64_t dir_end = o + 2 + 12 * count + 4;
    end = std::max(end, std::min<uint64_t>(dir_end, raw.size()));
    for (uint64_t k = 0; k < count; ++k) {
      const uint64_t e = o + 2 + 12 * k;
      if (e + 12 > raw.size()) break;
      const uint16_t tag = Read16(raw.data() + e, t.Order);
      const uint16_t type = Read16(raw.data() + e + 2, t.Order);
      const uint64_t n = Read32(raw.data() + e + 4, t.Order);
      const uint64_t value = Read32(raw.data() + e + 8, t.Order);
      // Computed in 64 bits, so a count near 2^32 times 8 cannot overflow.
      const uint64_t size = TiffTypeSize(type) * n;
      // Values of up to 4 bytes sit in the entry itself; for larger ones the field is an offset.
      // Three values of type 5 take 24 bytes, so at offset 100 they move the end to 124. Values
      // that run past the block are ignored.
      if (size > 4 && value + size <= raw.size()) {
        end = std::max(end, value + size);
      }
      // Exif, GPS and Interoperability sub-directory pointers.
      if ((tag == 0x8769 || tag == 0x8825 || tag == 0xA005) && value > 0 &&
          value < raw.size()) {
        todo.push_back(value);
      }
    }
  }
  return end;
}

// Reads n bytes with as many reads as it takes; fewer only at the end.
base::Result<size_t> ReadFull(SeekableReader& r, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto k = r.Read(buf + got, n - got);
    if (!k) return base::Unexpected(k.error());
    if (*k == 0) break;
    got += *k;
  }
  return got;
}

}  // namespace

// ---- readers ----

base::Result<size_t> MemoryReader::Read(char* buf, size_t n) {
  // Cannot underflow, because pos_ stays at or below the size. At the end k is 0, which ReadFull
  // takes as the end of the data.
  const size_t k = std::min(n, bytes_.size() - pos_);
  if (k > 0) std::memcpy(buf, bytes_.data() + pos_, k);
  pos_ += k;
  return k;
}

base::MaybeError MemoryReader::SeekRelative(int64_t delta) {
  const int64_t target = static_cast<int64_t>(pos_) + delta;
  // The position just past the last byte is allowed. On failure pos_ stays where it was.
  if (target < 0 || target > static_cast<int64_t>(bytes_.size())) {
    return base::Error("seek: position out of range");
  }
  pos_ = static_cast<size_t>(target);
  return std::nullopt;
}

base::Result<std::string> MemoryReader::ReadRest() {
  std::string rest = bytes_.substr(pos_);
  pos_ = bytes_.size();
  return rest;
}

base::Result<std::shared_ptr<FileReader>> FileReader::Open(
    const std::string& path) {
  auto f = platform::OpenStdioForReading(path);
  if (!f) return base::Unexpected(platform::ToError("open", path, f.error()));
  // From here on the reader owns the open file, and its destructor closes it.
  return std::shared_ptr<FileReader>(new FileReader(*f));
}

FileReader::~FileReader() { std::fclose(f_); }

base::Result<size_t> FileReader::Read(char* buf, size_t n) {
  const size_t k = std::fread(buf, 1, n, f_);
  // A short count alone just means the end of the file; only the stream's error flag tells a
  // failure apart.
  if (k < n && std::ferror(f_)) {
    return base::Unexpected("read: " + platform::ErrnoText(errno));
  }
  return k;
}

base::MaybeError FileReader::SeekRelative(int64_t delta) {
  if (auto e = platform::SeekStdio(f_, delta)) {
    return base::Error("seek: " + e->text);
  }
  return std::nullopt;
}

base::Result<std::string> FileReader::ReadRest() {
  std::string rest;
  char buf[1 << 16];
  while (true) {
    auto k = Read(buf, sizeof buf);
    if (!k) return base::Unexpected(k.error());
    if (*k == 0) break;
    rest.append(buf, *k);
  }
  return rest;
}

// ---- one segment ----

std::shared_ptr<JPGChunk> APP1::chunk() const {
  auto c = std::make_shared<JPGChunk>();
  c->mark = "\xFF\xE1";
  std::string payload;
  // Key, the zero byte that ends it, then Value: the layout that JPGChunk::App1 splits again.
  payload.reserve(Key.size() + 1 + Value.size());
  payload.append(Key).push_back('\0');
  payload.append(Value);
  c->SetData(std::move(payload));
  return c;
}

uint8_t JPGChunk::Type() const {
  return mark.size() < 2 ? 0 : static_cast<uint8_t>(mark[1]);
}

void JPGChunk::SetType(uint8_t t) {
  mark = std::string{'\xFF', static_cast<char>(t)};
}

void JPGChunk::SetData(std::string d) {
  data = std::move(d);
  // An empty payload drops the length field as well, leaving a bare marker such as FF D8.
  length = data.empty() ? std::string() : LengthField(data.size());
}

// Size of the whole segment in the file, marker included, so it is 2 more than the number in the
// length field: a 10-byte payload gives 2 + 2 + 10 = 14.
uint32_t JPGChunk::Length() const {
  return static_cast<uint32_t>(2 + length.size() + data.size());
}

std::string JPGChunk::Bytes() const {
  std::string out;
  out.reserve(mark.size() + length.size() + data.size());
  out.append(mark).append(length).append(data);
  return out;
}

// A short form for logs: marker in hex, total size, then up to 20 payload bytes in decimal. An
// APP1 with 10 bytes starting with "Exif" begins "<FFE1 14 [69 120 105 102".
std::string JPGChunk::String() const {
  std::string s = "<";
  char hex[3];
  for (unsigned char c : mark) {
    std::snprintf(hex, sizeof hex, "%02X", c);
    s += hex;
  }
  s += " " + std::to_string(Length()) + " [";
  const size_t n = std::min<size_t>(20, data.size());
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) s += ' ';
    s += std::to_string(static_cast<uint8_t>(data[i]));
  }
  s += "]>";
  return s;
}

std::optional<APP1> JPGChunk::App1() const {
  if (Type() != 0xE1) return std::nullopt;
  // Only the first zero separates, so Value may hold zeros itself. In an Exif segment Value starts
  // with the pad byte, and the TIFF block follows it.
  const size_t zero = data.find('\0');
  if (zero == std::string::npos) return std::nullopt;
  return APP1{data.substr(0, zero), data.substr(zero + 1)};
}

base::Result<std::shared_ptr<JPGChunk>> ParserJPGChunkFromReader(
    SeekableReader& r) {
  char m[2];
  auto got = ReadFull(r, m, 2);
  if (!got) return base::Unexpected(got.error());
  if (*got == 0) return base::Unexpected(ErrEndOfData);
  const auto b0 = static_cast<uint8_t>(m[0]), b1 = static_cast<uint8_t>(m[1]);
  // Compressed scan data writes a 0xFF byte as FF 00, so FF 00 is not a marker. This is what stops
  // the parse once the scan header has been read as a segment and the scan data begins.
  if (*got < 2 || b0 != 0xFF || b1 == 0x00 || b1 == 0xFF) {
    (void)r.SeekRelative(-static_cast<int64_t>(*got));
    return base::Unexpected(ErrInvalidChunkStart);
  }
  auto chunk = std::make_shared<JPGChunk>();
  chunk->mark.assign(m, 2);
  // Start and end of image stand alone, with no length field or payload.
  if (b1 == 0xD8 || b1 == 0xD9) return chunk;

  char len[2];
  got = ReadFull(r, len, 2);
  if (!got) return base::Unexpected(got.error());
  if (*got == 0) return base::Unexpected(ErrEndOfData);
  // A single byte cannot give a length; -1 sends it down the same path as a value that is too
  // small.
  const int value = *got < 2 ? -1
                             : (static_cast<uint8_t>(len[0]) << 8) |
                                   static_cast<uint8_t>(len[1]);
  if (value < 2) {
    // A cut-off length field, or one too small to count itself: not a
    // segment. Put everything back so the bytes stay in the remainder.
    (void)r.SeekRelative(-static_cast<int64_t>(2 + *got));
    return base::Unexpected(ErrInvalidChunkStart);
  }
  const size_t size = static_cast<size_t>(value - 2);
  std::string payload(size, '\0');
  got = ReadFull(r, payload.data(), size);
  if (!got) return base::Unexpected(got.error());
  if (size > 0 && *got == 0) return base::Unexpected(ErrEndOfData);
  if (*got < size) {
    base::log::PrintDiagnostic("data short, total " + std::to_string(*got) +
                               ", needed " + std::to_string(size) + "\n");
    // Put the cut-off segment back: it is written out again with the
    // remainder instead of being lost.
    (void)r.SeekRelative(-static_cast<int64_t>(4 + *got));
    return base::Unexpected(ErrInvalidChunkStart);
  }
  // Kept exactly as read, so an untouched segment is written back byte for byte. A segment with an
  // empty payload keeps its 00 02 this way.
  chunk->length.assign(len, 2);
  chunk->data = std::move(payload);
  return chunk;
}

// ---- whole file ----

base::Result<JPGChunks> ParseJPGChunks(std::string bytes) {
  return ParseJPGChunksFromReader(
      std::make_shared<MemoryReader>(std::move(bytes)));
}

base::Result<JPGChunks> ParseJPGChunksFromReader(
    std::shared_ptr<SeekableReader> r) {
  JPGChunks chunks;
  while (true) {
    auto c = ParserJPGChunkFromReader(*r);
    if (!c) {
      // The normal way out: what follows is the remainder. Other errors fail the whole parse,
      // including data that ends right after a complete segment, or empty input.
      if (c.error() == ErrInvalidChunkStart) break;
      return base::Unexpected(c.error());
    }
    chunks.Chunks.push_back(std::move(*c));
  }
  // The reader now stands at the start of the remainder, and Bytes relies on nobody moving it.
  chunks.r = std::move(r);
  return chunks;
}

// Searches from the first chunk on every call and keeps no position between calls. Without a match
// the result is a null pointer and -1.
std::pair<std::shared_ptr<JPGChunk>, int> JPGChunks::Next(
    const std::function<bool(const JPGChunk&)>& pred) const {
  for (size_t i = 0; i < Chunks.size(); ++i) {
    if (pred(*Chunks[i])) return {Chunks[i], static_cast<int>(i)};
  }
  return {nullptr, -1};
}

// The segments alone, without the remainder that Bytes adds.
std::string JPGChunks::Data() const {
  std::string out;
  size_t total = 0;
  for (const auto& c : Chunks) total += c->Length();
  out.reserve(total);
  for (const auto& c : Chunks)
    out.append(c->mark).append(c->length).append(c->data);
  return out;
}

base::Result<std::string> JPGChunks::Bytes() {
  // The reader can be drained only once, so the remainder is kept in left for later calls, while
  // the segments are joined afresh and show later edits. A failed read leaves left unset.
  if (!left) {
    if (r) {
      auto rest = r->ReadRest();
      if (!rest) return base::Unexpected(rest.error());
      left = std::move(*rest);
    } else {
      left.emplace();
    }
  }
  return Data() + *left;
}

void JPGChunks::StripXMP() {
  std::erase_if(Chunks, [](const std::shared_ptr<JPGChunk>& c) {
    return c->Type() == 0xE1 && c->data.size() >= kXmpPrefix.size() &&
           std::string_view(c->data).substr(0, kXmpPrefix.size()) == kXmpPrefix;
  });
}

base::MaybeError JPGChunks::StripThumbnail() {
  for (const auto& c : Chunks) {
    auto app1 = c->App1();
    if (!app1 || app1->Key != "Exif") continue;
    base::log::PrintDiagnostic("get exif " + std::to_string(c->Length()) +
                               "\n");
    // "Exif", 0, pad, then the TIFF block. Without a block there is nothing
    // to cut.
    if (c->data.size() < 6) continue;
    // The span points into c->data, so writes through the parsed directories change the chunk
    // itself.
    auto t = parseTiff(std::span<char>(c->data.data() + 6, c->data.size() - 6));
    if (!t) return t.error();
    if (t->Ifds.size() < 2) return std::nullopt;
    // Start of IFD1, and so the place to cut. It is not 0 here, since a second directory was
    // reached through it.
    const uint32_t n = t->Ifds[0].NextIfdOffset;
    // Some cameras store the Exif sub-directory or maker notes after IFD1;
    // cutting there would lose them, so such a block keeps its thumbnail.
    if (ReferencedEnd(*t) > n) {
      // The test above also keeps blocks whose IFD1 lies before IFD0, because the end of IFD0 is
      // then past the cut.
      base::log::PrintDiagnostic("get exif after " +
                                 std::to_string(c->Length()) + "\n");
      continue;
    }
    // The link is cleared before the data shrinks; otherwise IFD0 would point at a directory that
    // is gone. With n = 200 the payload becomes 206 bytes and the length field 208.
    if (auto err = t->Ifds[0].SetNextIfdOffset(0)) return err;
    // parseTiff only follows offsets inside the block, so 6 + n fits.
    c->data.resize(6 + size_t{n});
    c->length = c->data.empty() ? std::string() : LengthField(c->data.size());
    base::log::PrintDiagnostic("get exif after " + std::to_string(c->Length()) +
                               "\n");
  }
  return std::nullopt;
}

std::shared_ptr<JPGChunk> JPGChunks::GetExif() const {
  return Next([](const JPGChunk& c) {
           auto a = c.App1();
           return a && a->Key == "Exif";
         })
      .first;
}

std::pair<std::optional<APP1>, int> JPGChunks::GetFirstApp1() const {
  for (size_t i = 0; i < Chunks.size(); ++i) {
    if (auto a = Chunks[i]->App1()) return {std::move(a), static_cast<int>(i)};
  }
  return {std::nullopt, -1};
}

// Inserts a new segment and replaces nothing: it goes in front of the first APP1, or to index 1 if
// there is none.
bool JPGChunks::SetFirstApp1(const APP1& app1) {
  // A longer payload would wrap the 16-bit length field and corrupt the file.
  if (Chunks.empty() || app1.Key.size() + 1 + app1.Value.size() > 65533) {
    return false;
  }
  int i = GetFirstApp1().second;
  // Covers both -1 (no APP1) and 0, so the chunk at index 0, normally the start-of-image marker,
  // stays first.
  if (i < 1) i = 1;
  const size_t at = std::min(static_cast<size_t>(i), Chunks.size());
  Chunks.insert(Chunks.begin() + static_cast<std::ptrdiff_t>(at), app1.chunk());
  return true;
}

// Only the first APP1 is looked at. Repeating the call right after a success returns false and
// adds no second copy.
bool JPGChunks::SetFirstTIQApp1(const APP1& app1) {
  auto first = GetFirstApp1().first;
  if (first && first->Key == "TIQ") return false;
  return SetFirstApp1(app1);
}

std::string JPGChunks::ICCProfile() const {
  // "ICC_PROFILE", a zero byte, the 1-based sequence number, the count.
  constexpr std::string_view kIcc("ICC_PROFILE\0", 12);
  std::vector<const std::string*> pieces;
  for (const auto& c : Chunks) {
    const std::string& d = c->data;
    if (c->Type() != 0xE2 || d.size() < 14 || d.compare(0, 12, kIcc) != 0) {
      continue;
    }
    const size_t seq = static_cast<uint8_t>(d[12]);
    const size_t count = static_cast<uint8_t>(d[13]);
    // The first piece fixes the count, and later ones must agree. A count of 0 fails the range
    // test below, as no sequence number fits it.
    if (pieces.empty()) pieces.assign(count, nullptr);
    if (count != pieces.size() || seq < 1 || seq > count ||
        pieces[seq - 1] != nullptr) {
      return "";
    }
    // Placed by sequence number, not file order: pieces numbered 2 then 1 fill slots 1 and 0. A
    // repeated number gives an empty profile.
    pieces[seq - 1] = &d;
  }
  std::string profile;
  for (const std::string* p : pieces) {
    if (p == nullptr) return "";
    // Appends from offset 14 to the end of the piece, skipping its header. A gap in the sequence
    // makes the whole result empty.
    profile.append(*p, 14);
  }
  return profile;
}

// ---- TIFF ----

base::MaybeError IFD::SetNextIfdOffset(uint32_t v) {
  if (size_t{EndPosition} + 4 > raw.size()) {
    return OutOfRange("next IFD field", EndPosition, 4, raw.size());
  }
  char* p = raw.data() + EndPosition;
  for (int i = 0; i < 4; ++i) {
    // Byte 0 takes shift 24 in big-endian order and shift 0 in little-endian order.
    const int shift = order == ByteOrder::kBigEndian ? 24 - 8 * i : 8 * i;
    p[i] = static_cast<char>((v >> shift) & 0xFF);
  }
  return std::nullopt;
}

// On success there is at least one directory, which the users of Ifds[0] rely on.
base::Result<Tiff> parseTiff(std::span<char> raw) {
  if (raw.size() < 8) return base::Unexpected("tiff length < 8");
  Tiff t;
  t.raw = raw;
  // Whatever does not start with "MM" is read as little-endian; the check for 42 then rejects most
  // other data.
  t.Order = (raw[0] == 'M' && raw[1] == 'M') ? ByteOrder::kBigEndian
                                             : ByteOrder::kLittleEndian;
  if (Read16(raw.data() + 2, t.Order) != 42) {
    return base::Unexpected("not tiffBuf");
  }
  uint64_t offset = Read32(raw.data() + 4, t.Order);
  // Directories already walked: a chain that comes back to one ends there.
  std::unordered_set<uint64_t> seen;
  while (true) {
    if (offset + 2 > raw.size()) {
      return base::Unexpected(OutOfRange("IFD", offset, 2, raw.size()));
    }
    IFD d;
    d.order = t.Order;
    // The directory's span starts at its count field, so EndPosition is relative to the directory
    // while NextIfdOffset is relative to the block. With 10 entries EndPosition is 122; for a
    // directory at 8 that is byte 130 of the block.
    d.raw = raw.subspan(offset);
    d.TagCount = Read16(d.raw.data(), t.Order);
    d.EndPosition = static_cast<uint16_t>(2 + 12 * uint32_t{d.TagCount});
    if (size_t{d.EndPosition} + 4 > d.raw.size()) {
      return base::Unexpected(
          OutOfRange("next IFD field", offset + d.EndPosition, 4, raw.size()));
    }
    d.NextIfdOffset = Read32(d.raw.data() + d.EndPosition, t.Order);
    // A link larger than the bytes from this directory on ends the chain and is not an error.
    if (d.NextIfdOffset > d.raw.size()) d.NextIfdOffset = 0;
    seen.insert(offset);
    t.Ifds.push_back(d);
    if (d.NextIfdOffset == 0 || seen.count(d.NextIfdOffset)) break;
    offset = d.NextIfdOffset;
  }
  return t;
}

namespace {

constexpr uint16_t kOrientationTag = 0x0112;
constexpr uint16_t kTiffShort = 3;

// The offset of IFD0's Orientation entry in the block, if it is one SHORT.
std::optional<size_t> OrientationEntry(const Tiff& t) {
  const IFD& ifd0 = t.Ifds[0];
  for (size_t k = 0; k < ifd0.TagCount; ++k) {
    const size_t e = 2 + 12 * k;
    if (e + 12 > ifd0.raw.size()) break;
    const char* p = ifd0.raw.data() + e;
    // One SHORT takes 2 bytes, so the value sits in the entry itself, at the start of the value
    // field.
    if (Read16(p, t.Order) == kOrientationTag &&
        Read16(p + 2, t.Order) == kTiffShort && Read32(p + 4, t.Order) == 1) {
      // Relative to the block, not to IFD0, so callers can index their own buffer with it.
      return static_cast<size_t>(p - t.raw.data());
    }
  }
  return std::nullopt;
}

}  // namespace

// Returns 1, the upright orientation, whenever the block does not parse, the entry is absent or
// its value lies outside 1 to 8.
int TiffOrientation(std::string_view tiff) {
  // parseTiff takes a writable span, so it gets a copy of the read-only input.
  std::string copy(tiff);
  auto t = parseTiff(std::span<char>(copy.data(), copy.size()));
  if (!t || t->Ifds.empty()) return 1;
  auto e = OrientationEntry(*t);
  if (!e) return 1;
  // The value follows tag (2), type (2) and count (4), hence the 8.
  const int v = Read16(copy.data() + *e + 8, t->Order);
  return v >= 1 && v <= 8 ? v : 1;
}

// Overwrites an existing entry in place, so the block keeps its size and offsets. It adds no
// entry: without one it returns false and changes nothing.
bool SetTiffOrientation(std::span<char> tiff, uint16_t value) {
  auto t = parseTiff(tiff);
  if (!t || t->Ifds.empty()) return false;
  auto e = OrientationEntry(*t);
  if (!e) return false;
  char* p = tiff.data() + *e + 8;
  // Stored in the block's own byte order: 6 becomes 00 06 for "MM" and 06 00 otherwise.
  if (t->Order == ByteOrder::kBigEndian) {
    p[0] = static_cast<char>(value >> 8);
    p[1] = static_cast<char>(value & 0xFF);
  } else {
    p[0] = static_cast<char>(value & 0xFF);
    p[1] = static_cast<char>(value >> 8);
  }
  return true;
}

// Makes the same cut as StripThumbnail on a bare TIFF block, but returns the input unchanged where
// it cannot cut, instead of reporting an error.
std::string TiffWithoutThumbnail(std::string tiff) {
  auto t = parseTiff(std::span<char>(tiff.data(), tiff.size()));
  if (!t || t->Ifds.size() < 2) return tiff;
  const uint32_t n = t->Ifds[0].NextIfdOffset;
  if (ReferencedEnd(*t) > n || n > tiff.size()) return tiff;
  // A set result is an error here, and the write is then skipped, so the block is still intact.
  if (t->Ifds[0].SetNextIfdOffset(0)) return tiff;
  tiff.resize(n);
  return tiff;
}

}  // namespace img
