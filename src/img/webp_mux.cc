/*
 * Adds ICC and EXIF metadata to a WebP by taking its RIFF container apart and writing a new one,
 * leaving the image data untouched. SplitChunks bounds-checks the file and yields views of its
 * chunks, and FeaturesOf reads canvas and flags from the first of them. WebPWithMetadata then
 * sorts the remaining chunks into groups, writes them behind a VP8X header in container order, and
 * fills in the RIFF size last. The views point into the caller's bytes, so those must outlive the
 * chunk list.
 */
#include "img/webp_mux.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace img {
namespace {

// VP8X flag bits (the first payload byte).
constexpr uint8_t kAnimationFlag = 0x02;
constexpr uint8_t kXmpFlag = 0x04;
constexpr uint8_t kExifFlag = 0x08;
constexpr uint8_t kAlphaFlag = 0x10;
constexpr uint8_t kIccFlag = 0x20;

// Reads a little-endian number of up to 4 bytes; 34 00 00 00 gives 52. The caller must have
// checked that the range lies inside b. The uint8_t cast keeps bytes above 0x7F from
// sign-extending into v.
uint32_t Le(std::string_view b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) {
    v = v << 8 | static_cast<uint8_t>(b[at + static_cast<size_t>(i)]);
  }
  return v;
}

void PutLe(std::string& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
}

struct Chunk {
  std::string_view fourcc;
  std::string_view payload;
  std::string_view whole;  // header, payload and padding as stored
};

base::Result<std::vector<Chunk>> SplitChunks(std::string_view webp) {
  if (webp.size() < 12 || webp.substr(0, 4) != "RIFF" ||
      webp.substr(8, 4) != "WEBP") {
    return base::Unexpected("not a WebP (no RIFF WEBP header)");
  }
  // The RIFF size counts from byte 8; trust the smaller of it and the data.
  const uint64_t riff_end =
      std::min<uint64_t>(uint64_t{Le(webp, 4, 4)} + 8, webp.size());
  std::vector<Chunk> chunks;
  uint64_t pos = 12;
  // Fewer than 8 bytes left cannot hold a chunk header and are ignored, as is anything after the
  // RIFF end.
  while (pos + 8 <= riff_end) {
    const uint64_t size = Le(webp, static_cast<size_t>(pos) + 4, 4);
    // Payloads are padded to an even length, but the size field leaves the padding out. The 64-bit
    // sums keep a size near 4 GB from wrapping past the check below.
    const uint64_t padded = size + (size & 1);
    if (pos + 8 + size > riff_end) {
      return base::Unexpected(
          "not a WebP: chunk " + std::string(webp.substr(pos, 4)) + " at " +
          std::to_string(pos) + " (+" + std::to_string(size) +
          ") runs past the end (" + std::to_string(riff_end) + " bytes)");
    }
    // A last chunk may lack its padding byte: 3 payload bytes in a chunk at 12, with the end at
    // 23, store 11 bytes, not 12.
    const uint64_t stored = std::min<uint64_t>(8 + padded, riff_end - pos);
    chunks.push_back({webp.substr(pos, 4), webp.substr(pos + 8, size),
                      webp.substr(pos, stored)});
    pos += stored;
  }
  if (chunks.empty()) return base::Unexpected("not a WebP: no chunks");
  return chunks;
}

base::Result<WebPFeatures> FeaturesOf(const std::vector<Chunk>& chunks) {
  WebPFeatures f;
  const Chunk& first = chunks.front();
  const std::string_view p = first.payload;
  if (first.fourcc == "VP8X") {
    if (p.size() < 10) return base::Unexpected("not a WebP: short VP8X");
    const uint8_t flags = static_cast<uint8_t>(p[0]);
    f.has_vp8x = true;
    f.animation = flags & kAnimationFlag;
    f.xmp = flags & kXmpFlag;
    f.exif = flags & kExifFlag;
    f.alpha = flags & kAlphaFlag;
    f.icc = flags & kIccFlag;
    f.width = static_cast<int>(Le(p, 4, 3)) + 1;
    f.height = static_cast<int>(Le(p, 7, 3)) + 1;
  } else if (first.fourcc == "VP8 ") {
    // Frame tag (3 bytes), start code 9D 01 2A, then 14-bit width and height.
    if (p.size() < 10 || p.substr(3, 3) != "\x9d\x01\x2a") {
      return base::Unexpected("not a WebP: no VP8 key frame header");
    }
    // The two bits above each 14-bit side are a scaling hint and are masked off.
    f.width = static_cast<int>(Le(p, 6, 2) & 0x3FFF);
    f.height = static_cast<int>(Le(p, 8, 2) & 0x3FFF);
  } else if (first.fourcc == "VP8L") {
    // Signature 0x2F, then width-1 and height-1 in 14 bits each, the alpha
    // hint and a 3-bit version.
    if (p.size() < 5 || p[0] != '\x2f') {
      return base::Unexpected("not a WebP: no VP8L header");
    }
    // For example, bytes 02 40 00 00 give 0x4002: the low 14 bits are 2 and the next 14 are 1, so
    // the canvas is 3x2 without alpha.
    const uint32_t bits = Le(p, 1, 4);
    f.width = static_cast<int>(bits & 0x3FFF) + 1;
    f.height = static_cast<int>((bits >> 14) & 0x3FFF) + 1;
    f.alpha = (bits >> 28) & 1;
  } else {
    return base::Unexpected("not a WebP: first chunk " +
                            std::string(first.fourcc));
  }
  // Only the VP8 branch can arrive here with a zero side; the others add one to what they read.
  if (f.width <= 0 || f.height <= 0) {
    return base::Unexpected("not a WebP: empty canvas");
  }
  return f;
}

void AppendChunk(std::string& out, std::string_view fourcc,
                 std::string_view payload) {
  out.append(fourcc);
  // A payload too long for this cast also takes the whole file over the limit that
  // WebPWithMetadata checks before returning.
  PutLe(out, static_cast<uint32_t>(payload.size()), 4);
  out.append(payload);
  if (payload.size() & 1) out.push_back('\0');
}

// A chunk as stored; a last one that lacked its padding byte gets it, so
// what follows starts at an even offset.
void AppendStored(std::string& out, const Chunk& c) {
  out.append(c.whole);
  if (c.whole.size() & 1) out.push_back('\0');
}

bool IsImageChunk(std::string_view fourcc) {
  return fourcc == "VP8 " || fourcc == "VP8L" || fourcc == "ALPH" ||
         fourcc == "ANIM" || fourcc == "ANMF";
}

}  // namespace

base::Result<WebPFeatures> ReadWebPFeatures(std::string_view webp) {
  auto chunks = SplitChunks(webp);
  if (!chunks) return base::Unexpected(chunks.error());
  return FeaturesOf(*chunks);
}

base::Result<std::string> WebPWithMetadata(std::string_view webp,
                                           std::string_view icc,
                                           std::string_view exif) {
  auto chunks = SplitChunks(webp);
  if (!chunks) return base::Unexpected(chunks.error());
  auto f = FeaturesOf(*chunks);
  if (!f) return base::Unexpected(f.error());
  // Comes after the parsing, so a file that fails it is an error even with nothing to add.
  if (icc.empty() && exif.empty()) return std::string(webp);

  uint8_t flags = 0;
  if (f->animation) flags |= kAnimationFlag;
  if (f->xmp) flags |= kXmpFlag;
  if (f->alpha) flags |= kAlphaFlag;
  if (!icc.empty() || f->icc) flags |= kIccFlag;
  if (!exif.empty() || f->exif) flags |= kExifFlag;
  std::string vp8x;
  if (f->has_vp8x) {
    vp8x = std::string(chunks->front().payload);
    // Byte 0 is rebuilt from the known flags; the rest, canvas included, stays. FeaturesOf has
    // made sure of at least 10 bytes.
    vp8x[0] = static_cast<char>(flags);
  } else {
    vp8x.push_back(static_cast<char>(flags));
    vp8x.append(3, '\0');
    PutLe(vp8x, static_cast<uint32_t>(f->width - 1), 3);
    PutLe(vp8x, static_cast<uint32_t>(f->height - 1), 3);
  }

  // VP8X, ICCP, the image chunks (and any unknown ones) in their order,
  // EXIF, then XMP, as the container lays them out.
  std::string out = "RIFF0000WEBP";
  AppendChunk(out, "VP8X", vp8x);
  const Chunk* old_icc = nullptr;
  const Chunk* old_exif = nullptr;
  std::vector<const Chunk*> middle, xmp;
  bool image = false;
  for (size_t i = f->has_vp8x ? 1 : 0; i < chunks->size(); ++i) {
    const Chunk& c = (*chunks)[i];
    if (c.fourcc == "ICCP") {
      // With several ICCP or EXIF chunks the last one wins and the earlier ones are dropped.
      old_icc = &c;
    } else if (c.fourcc == "EXIF") {
      old_exif = &c;
    } else if (c.fourcc == "XMP ") {
      xmp.push_back(&c);
    } else {
      image = image || IsImageChunk(c.fourcc);
      middle.push_back(&c);
    }
  }
  // Can fail only for a file with VP8X; otherwise the first chunk is already known to be VP8 or
  // VP8L.
  if (!image) return base::Unexpected("not a WebP: no image chunk");
  if (!icc.empty()) {
    AppendChunk(out, "ICCP", icc);
  } else if (old_icc) {
    AppendStored(out, *old_icc);
  }
  for (const Chunk* c : middle) AppendStored(out, *c);
  if (!exif.empty()) {
    AppendChunk(out, "EXIF", exif);
  } else if (old_exif) {
    AppendStored(out, *old_exif);
  }
  for (const Chunk* c : xmp) AppendStored(out, *c);
  if (out.size() - 8 > UINT32_MAX) {
    return base::Unexpected("WebP with metadata over 4 GB (" +
                            std::to_string(out.size()) + " bytes)");
  }
  // The RIFF size leaves out the 8 bytes of the tag and the size itself. Exactly 4 bytes replace
  // the 0000 placeholder, so nothing shifts.
  std::string size;
  PutLe(size, static_cast<uint32_t>(out.size() - 8), 4);
  out.replace(4, 4, size);
  return out;
}

}  // namespace img
