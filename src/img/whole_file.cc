#include "img/whole_file.h"

#include "img/gif_structure.h"

namespace img {
namespace {

constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);
// An empty IEND chunk: length 0, type, CRC.
constexpr std::string_view kPngIend("\0\0\0\0IEND\xae\x42\x60\x82", 12);

// The bytes LooksWhole needs of each end.
constexpr size_t kHeadBytes = 16;
constexpr size_t kTailBytes = kPngIend.size();

uint32_t LittleEndian32(std::string_view b) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[0])) |
         static_cast<uint32_t>(static_cast<uint8_t>(b[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[3])) << 24;
}

// head: the first kHeadBytes (fewer for a shorter file), tail: the last
// kTailBytes (fewer for a shorter file), size: the whole length.
bool EndsWhole(WholeKind kind, std::string_view head, std::string_view tail,
               uint64_t size) {
  switch (kind) {
    case WholeKind::kJpeg:
      return size >= 4 && head.substr(0, 2) == "\xff\xd8" && tail.size() >= 2 &&
             tail.substr(tail.size() - 2) == "\xff\xd9";
    case WholeKind::kGif:
      // Header (6), logical screen (7), and the trailer byte 0x3B.
      return size >= 14 && head.substr(0, 4) == "GIF8" && !tail.empty() &&
             tail.back() == '\x3b';
    case WholeKind::kWebp:
      // The RIFF size counts everything after its own 8 bytes.
      return size >= 12 && head.size() >= 12 && head.substr(0, 4) == "RIFF" &&
             head.substr(8, 4) == "WEBP" &&
             uint64_t{LittleEndian32(head.substr(4, 4))} + 8 == size;
    case WholeKind::kPng:
      return size >= kPngSignature.size() + 2 * kPngIend.size() &&
             head.substr(0, 8) == kPngSignature && tail == kPngIend;
  }
  return false;
}

}  // namespace

const char* WholeKindName(WholeKind kind) {
  switch (kind) {
    case WholeKind::kJpeg:
      return "JPEG";
    case WholeKind::kGif:
      return "GIF";
    case WholeKind::kWebp:
      return "WebP";
    case WholeKind::kPng:
      return "PNG";
  }
  return "";
}

std::optional<WholeKind> WholeKindOf(std::string_view format) {
  if (format == "jpg") return WholeKind::kJpeg;
  if (format == "png") return WholeKind::kPng;
  if (format == "gif") return WholeKind::kGif;
  if (format == "webp") return WholeKind::kWebp;
  return std::nullopt;
}

bool LooksWhole(WholeKind kind, std::string_view bytes) {
  const size_t n = bytes.size();
  return EndsWhole(kind, bytes.substr(0, kHeadBytes),
                   bytes.substr(n < kTailBytes ? 0 : n - kTailBytes), n);
}

base::Result<WholeFile> CheckWholeFile(const platform::File& file,
                                       const std::string& path, WholeKind kind,
                                       bool structure) {
  auto st = file.Status();
  if (!st) return base::Unexpected(st.error().text);
  WholeFile r;
  r.size = static_cast<uint64_t>(st->size);
  if (r.size == 0) return r;
  if (structure && kind == WholeKind::kGif) {
    r.why = CheckGifStructure(GifReadAtFile(file, path));
    r.whole = !r.why;
    return r;
  }
  char head[kHeadBytes], tail[kTailBytes];
  auto nh = file.ReadAt(head, sizeof head, 0);
  const uint64_t tail_at = r.size < sizeof tail ? 0 : r.size - sizeof tail;
  auto nt = file.ReadAt(tail, sizeof tail, tail_at);
  r.whole = nh && nt &&
            EndsWhole(kind, std::string_view(head, *nh),
                      std::string_view(tail, *nt), r.size);
  return r;
}

}  // namespace img
