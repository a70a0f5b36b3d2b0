// A JPEG held as its marker segments, read from the start of the file up to
// the first byte of entropy-coded data, plus the untouched remainder. Nothing
// is decoded: segments are raw bytes written back byte for byte. Used to drop
// XMP packets and the EXIF thumbnail, and to copy an EXIF segment from one
// file into another. Also holds the small TIFF walker the thumbnail removal
// needs.
//
// Thread safety: a JPGChunks value belongs to one thread. The free functions
// share no state.
#ifndef IMG_JPEG_SEGMENTS_H_
#define IMG_JPEG_SEGMENTS_H_

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace img {

// A readable, seekable byte source.
class SeekableReader {
 public:
  virtual ~SeekableReader() = default;
  // Reads up to n bytes; fewer only at the end of the data. 0 means the end.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  // Moves the position by delta bytes from where it is.
  virtual base::MaybeError SeekRelative(int64_t delta) = 0;
  // Everything from the position to the end.
  virtual base::Result<std::string> ReadRest() = 0;
};

// A reader over a byte buffer it owns.
class MemoryReader : public SeekableReader {
 public:
  explicit MemoryReader(std::string bytes) : bytes_(std::move(bytes)) {}
  base::Result<size_t> Read(char* buf, size_t n) override;
  base::MaybeError SeekRelative(int64_t delta) override;
  base::Result<std::string> ReadRest() override;

 private:
  std::string bytes_;
  size_t pos_ = 0;
};

// A reader over an open file, which it closes when it goes away.
class FileReader : public SeekableReader {
 public:
  static base::Result<std::shared_ptr<FileReader>> Open(
      const std::string& path);
  ~FileReader() override;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  base::Result<size_t> Read(char* buf, size_t n) override;
  base::MaybeError SeekRelative(int64_t delta) override;
  base::Result<std::string> ReadRest() override;

 private:
  explicit FileReader(std::FILE* f) : f_(f) {}
  std::FILE* f_;
};

// "invalid chunk start": the next two bytes are not a marker. The whole-file
// parse takes it as its normal end.
extern const base::Error ErrInvalidChunkStart;
// "EOF": the data ended where a segment should start.
extern const base::Error ErrEndOfData;

struct JPGChunk;

// An APP1 record: the payload split at its first zero byte.
struct APP1 {
  std::string Key;
  std::string Value;
  // A new APP1 segment: Key, one zero byte, Value. The payload must fit the
  // 16-bit length field (at most 65,533 bytes).
  std::shared_ptr<JPGChunk> chunk() const;
};

// One marker segment.
struct JPGChunk {
  std::string mark;    // 0xFF and the marker type
  std::string length;  // the length field as stored; empty for SOI/EOI
  std::string data;    // the payload

  uint8_t Type() const;
  void SetType(uint8_t t);
  const std::string& Data() const { return data; }
  std::string& Data() { return data; }
  // Sets the payload and recomputes the length field (empty for an empty
  // payload).
  void SetData(std::string d);
  // Bytes the segment occupies when written.
  uint32_t Length() const;
  std::string Bytes() const;
  // "<FFE1 30 [69 120 ...]>": mark, Length(), first 20 payload bytes.
  std::string String() const;
  // The APP1 record, present for type 0xE1 with a zero byte in the payload.
  std::optional<APP1> App1() const;
};

// Reads one segment. A read error (including the end of the data) is
// returned as is. Something that is not a marker, a truncated segment or a
// length field below 2 gives ErrInvalidChunkStart with the reader put back
// where the segment began, so those bytes stay in the remainder.
base::Result<std::shared_ptr<JPGChunk>> ParserJPGChunkFromReader(
    SeekableReader& r);

// A parsed JPEG. The reader must stay usable until Bytes has been called.
struct JPGChunks {
  std::vector<std::shared_ptr<JPGChunk>> Chunks;
  std::optional<std::string> left;
  std::shared_ptr<SeekableReader> r;

  // The first segment matching pred and its index, or (nullptr, -1).
  std::pair<std::shared_ptr<JPGChunk>, int> Next(
      const std::function<bool(const JPGChunk&)>& pred) const;
  // The segments' bytes in list order.
  std::string Data() const;
  // The whole file as edited: segments then the remainder (read once).
  base::Result<std::string> Bytes();
  // Removes every XMP segment (standard and extended).
  void StripXMP();
  // Cuts IFD1 and the thumbnail after it out of the first EXIF segment that
  // has one, printing "get exif N" and "get exif after N".
  base::MaybeError StripThumbnail();
  // The first segment whose APP1 key is exactly "Exif", or nullptr.
  std::shared_ptr<JPGChunk> GetExif() const;
  // The first APP1 record and its segment index, or (nullopt, -1).
  std::pair<std::optional<APP1>, int> GetFirstApp1() const;
  // Inserts a segment built from app1 before the first APP1 segment, or
  // right after SOI when there is none. False, with nothing inserted, when
  // the list is empty or the payload would not fit a segment (65,533 bytes).
  bool SetFirstApp1(const APP1& app1);
  // As SetFirstApp1 unless the first APP1 record already has the key "TIQ"
  // (then false).
  bool SetFirstTIQApp1(const APP1& app1);
  // The ICC profile the APP2 "ICC_PROFILE" segments carry, joined in their
  // sequence numbers' order. Empty when there is none, and when the pieces
  // do not make one whole profile (a number missing, repeated or beyond the
  // count the segments give): a viewer would not use such a profile either.
  std::string ICCProfile() const;
};

base::Result<JPGChunks> ParseJPGChunks(std::string bytes);
base::Result<JPGChunks> ParseJPGChunksFromReader(
    std::shared_ptr<SeekableReader> r);

enum class ByteOrder { kLittleEndian, kBigEndian };

// One image file directory. raw views the TIFF block from the directory's
// first byte to the block's end; it shares the segment's bytes.
struct IFD {
  uint16_t TagCount = 0;
  uint16_t EndPosition = 0;
  uint32_t NextIfdOffset = 0;
  std::span<char> raw;
  ByteOrder order = ByteOrder::kLittleEndian;

  // Writes v at EndPosition of raw in the directory's byte order; edits the
  // segment payload in place. NextIfdOffset keeps the parsed value.
  base::MaybeError SetNextIfdOffset(uint32_t v);
};

// The TIFF block of an EXIF segment. raw shares the segment payload: it is
// valid while that payload is neither resized nor destroyed.
struct Tiff {
  std::vector<IFD> Ifds;
  ByteOrder Order = ByteOrder::kLittleEndian;
  std::span<char> raw;
};

// Walks the directory chain. A chain that comes back to a directory already
// seen ends there.
base::Result<Tiff> parseTiff(std::span<char> raw);

// The Orientation (tag 0x0112) of IFD0 of a TIFF block: 1..8, or 1 when the
// block has none, cannot be walked or holds another value.
int TiffOrientation(std::string_view tiff);

// Sets IFD0's Orientation to value (a SHORT in the block's byte order), in
// place. False, with nothing changed, when IFD0 has no such SHORT entry.
bool SetTiffOrientation(std::span<char> tiff, uint16_t value);

// The TIFF block without IFD1 and the thumbnail after it, cut as
// JPGChunks::StripThumbnail cuts (which also says when a block keeps them);
// the block unchanged when there is nothing to cut or it cannot be walked.
std::string TiffWithoutThumbnail(std::string tiff);

}  // namespace img

#endif  // IMG_JPEG_SEGMENTS_H_
