/*
 * Walks PNG chunks by adding each length field plus 12 bytes of framing to the position, in two
 * ways. Over bytes in memory, ParsePNGChunk checks that a chunk fits and hands out views; the
 * profile scan, the colour chunk collector and the rewriter loop over it, and the ICC reader
 * inflates what the collector returns. Over a read callback, the animation check and PNGHead step
 * from one 8-byte chunk header to the next through ReadUpTo. The calls share no state but the CRC
 * table.
 */
#include "img/png_chunks.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace img {

namespace {

constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);

// PNGColorChunks collects these types and PNGWithColorChunks drops them, so both must use one
// list. PNGExistColorProfile tests a shorter list of its own.
bool IsColorChunk(std::string_view t) {
  return t == "iCCP" || t == "sRGB" || t == "gAMA" || t == "cHRM" ||
         t == "cICP";
}

// Entry n is what eight shift-and-xor steps make of byte n, so CrcUpdate needs one lookup per
// byte. The function-local static is built on first use, once even when threads race to it.
const std::array<uint32_t, 256>& CrcTable() {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  return table;
}

// Works on the raw register, without the inversions before and after, so that PNGChunkCRC can run
// it over the type and go on over the data.
uint32_t CrcUpdate(uint32_t c, std::string_view b) {
  const auto& t = CrcTable();
  for (char ch : b) c = t[(c ^ static_cast<uint8_t>(ch)) & 0xFF] ^ (c >> 8);
  return c;
}

void AppendBigEndian32(std::string* out, uint32_t v) {
  out->push_back(static_cast<char>(v >> 24));
  out->push_back(static_cast<char>(v >> 16));
  out->push_back(static_cast<char>(v >> 8));
  out->push_back(static_cast<char>(v));
}

// Needs at least four bytes and ignores the rest: 00 00 01 02 gives 258. The uint8_t casts keep a
// byte of 0x80 or more from being sign-extended.
uint32_t BigEndian32(std::string_view b) {
  return (uint32_t{static_cast<uint8_t>(b[0])} << 24) |
         (uint32_t{static_cast<uint8_t>(b[1])} << 16) |
         (uint32_t{static_cast<uint8_t>(b[2])} << 8) |
         uint32_t{static_cast<uint8_t>(b[3])};
}

// Reads up to n bytes at pos, fewer only where the data ends.
base::Result<size_t> ReadUpTo(const PNGReadAt& read, uint64_t pos, char* buf,
                              size_t n) {
  size_t got = 0;
  // A read may return less than asked without being at the end, so only a count of 0 stops the
  // loop early.
  while (got < n) {
    auto r = read(pos + got, buf + got, n - got);
    if (!r) return base::Unexpected(r.error());
    if (*r == 0) break;
    got += *r;
  }
  return got;
}

}  // namespace

uint32_t PNGChunk::Length() const {
  return dataLength.size() == 4 ? BigEndian32(dataLength) : 0;
}

base::Result<PNGChunk> ParsePNGChunk(std::string_view bytes) {
  // The framing (length, type, CRC) must fit as well as the data, so nothing
  // past the end of bytes is ever viewed.
  if (bytes.size() < 12) return base::Unexpected("LEN ERROR");
  // Held in 64 bits so that len + 12 cannot wrap: 0xFFFFFFFF + 12 would come to 11 in 32 bits.
  const uint64_t len = BigEndian32(bytes);
  if (len > bytes.size() || len + 12 > bytes.size()) {
    return base::Unexpected("LEN ERROR");
  }
  PNGChunk c;
  c.dataLength = bytes.substr(0, 4);
  c.typ = bytes.substr(4, 4);
  c.data = bytes.substr(8, len);
  c.crc = bytes.substr(8 + len, 4);
  return c;
}

bool PNGExistColorProfile(std::string_view bytes) {
  uint64_t pos = 8;
  // The size test comes first because size() - 1 wraps to a huge number on empty input, and
  // substr(8) would then throw.
  while (bytes.size() >= 1 && pos < bytes.size() - 1) {
    auto chunk = ParsePNGChunk(bytes.substr(pos));
    if (!chunk) return false;
    const std::string_view t = chunk->typ;
    if (t == "sRGB" || t == "gAMA" || t == "iCCP") return true;
    pos += uint64_t{chunk->Length()} + 12;
  }
  return false;
}

uint32_t PNGChunkCRC(std::string_view type, std::string_view data) {
  return CrcUpdate(CrcUpdate(0xFFFFFFFFu, type), data) ^ 0xFFFFFFFFu;
}

std::vector<std::string> PNGColorChunks(std::string_view png) {
  std::vector<std::string> found;
  if (png.substr(0, kSignature.size()) != kSignature) return found;
  uint64_t pos = kSignature.size();
  bool first = true;
  while (pos < png.size()) {
    auto chunk = ParsePNGChunk(png.substr(pos));
    // A chunk that does not fit ends the walk, but those found before it are still returned.
    if (!chunk) break;
    const std::string_view t = chunk->typ;
    if (first && t != "IHDR") break;
    first = false;
    if (t == "PLTE" || t == "IDAT" || t == "IEND") break;
    if (IsColorChunk(t) &&
        BigEndian32(chunk->crc) == PNGChunkCRC(t, chunk->data)) {
      std::string c;
      AppendBigEndian32(&c, chunk->Length());
      c.append(t).append(chunk->data);
      AppendBigEndian32(&c, PNGChunkCRC(t, chunk->data));
      found.push_back(std::move(c));
    }
    pos += uint64_t{chunk->Length()} + 12;
  }
  return found;
}

base::Result<std::string> PNGICCProfile(std::string_view png) {
  constexpr size_t kMaxProfile = size_t{64} << 20;
  for (const std::string& c : PNGColorChunks(png)) {
    // Offset 4 is the type, after the length. The first iCCP chunk decides the result, error or
    // not; later ones are not looked at.
    if (c.compare(4, 4, "iCCP") != 0) continue;
    // Length, type, then the profile name, a zero byte, the compression
    // method (0: zlib) and the zlib stream; the CRC closes the chunk.
    const std::string_view data = std::string_view(c).substr(8, c.size() - 12);
    // With data p 00 00 and then the stream, name_end is 1, the method byte is at 2 and the stream
    // starts at 3.
    const size_t name_end = data.find('\0');
    if (name_end == std::string_view::npos || name_end + 2 > data.size() ||
        data[name_end + 1] != 0) {
      return base::Unexpected("iCCP: no profile name or unknown compression");
    }
    const std::string_view z = data.substr(name_end + 2);
    z_stream s{};
    if (inflateInit(&s) != Z_OK) return base::Unexpected("iCCP: inflateInit");
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data()));
    s.avail_in = static_cast<uInt>(z.size());
    std::string profile;
    int r = Z_OK;
    char buf[16384];
    while (r == Z_OK) {
      s.next_out = reinterpret_cast<Bytef*>(buf);
      s.avail_out = sizeof buf;
      r = inflate(&s, Z_NO_FLUSH);
      profile.append(buf, sizeof buf - s.avail_out);
      // Tested after each block of at most 16384 bytes, so a small chunk that inflates to a huge
      // size is stopped soon after 64 MB.
      if (profile.size() > kMaxProfile) r = Z_MEM_ERROR;
      // Input used up while the output buffer still has room means that the stream was cut before
      // its end.
      if (r == Z_OK && s.avail_in == 0 && s.avail_out != 0) r = Z_DATA_ERROR;
    }
    inflateEnd(&s);
    if (r != Z_STREAM_END) {
      return base::Unexpected("iCCP: the profile does not inflate (zlib " +
                              std::to_string(r) + ")");
    }
    return profile;
  }
  return std::string();
}

base::Result<std::string> PNGWithColorChunks(
    std::string_view png, const std::vector<std::string>& colorChunks) {
  if (png.substr(0, kSignature.size()) != kSignature) {
    return base::Unexpected("not a PNG");
  }
  std::string out(kSignature);
  uint64_t pos = kSignature.size();
  bool first = true;
  while (pos < png.size()) {
    auto chunk = ParsePNGChunk(png.substr(pos));
    if (!chunk) return base::Unexpected(chunk.error());
    const uint64_t whole = uint64_t{chunk->Length()} + 12;
    const std::string_view t = chunk->typ;
    if (first) {
      if (t != "IHDR") return base::Unexpected("not a PNG");
      out.append(png.substr(pos, whole));
      // Copied in as they are, with no check of framing or CRC, so the caller must supply whole
      // chunks such as PNGColorChunks returns.
      for (const std::string& c : colorChunks) out.append(c);
      first = false;
    } else if (!IsColorChunk(t)) {
      out.append(png.substr(pos, whole));
    }
    pos += whole;
  }
  if (first) return base::Unexpected("not a PNG");
  return out;
}

base::Result<bool> PNGIsAnimated(const PNGReadAt& read) {
  // After the 8-byte signature, each chunk starts with its length and type.
  uint64_t pos = 8;
  char head[8];
  for (;;) {
    auto got = ReadUpTo(read, pos, head, sizeof head);
    if (!got) return base::Unexpected(got.error());
    if (*got < sizeof head) return false;  // the data ends before any IDAT
    const std::string_view typ(head + 4, 4);
    if (typ == "acTL") return true;
    if (typ == "IDAT" || typ == "IEND") return false;
    pos += uint64_t{BigEndian32(std::string_view(head, 4))} + 12;
  }
}

base::Result<std::string> PNGHead(const PNGReadAt& read, uint64_t limit) {
  // Chunk headers are read first, so a file ends the head where its first
  // IDAT, PLTE or IEND starts, or where it breaks off.
  uint64_t end = 8;
  char head[8];
  for (;;) {
    auto got = ReadUpTo(read, end, head, sizeof head);
    if (!got) return base::Unexpected(got.error());
    if (*got < sizeof head) break;
    const std::string_view typ(head + 4, 4);
    if (typ == "IDAT" || typ == "PLTE" || typ == "IEND") break;
    const uint64_t next =
        end + uint64_t{BigEndian32(std::string_view(head, 4))} + 12;
    // For a limit of 8 or more this also caps the buffer allocated below, whatever lengths the
    // file claims.
    if (next > limit) break;
    end = next;
  }
  std::string bytes(static_cast<size_t>(end), '\0');
  auto got = ReadUpTo(read, 0, bytes.data(), bytes.size());
  if (!got) return base::Unexpected(got.error());
  // The last chunk may claim more data than there is; the head then keeps only the bytes read.
  bytes.resize(*got);
  return bytes;
}

bool PNGIsAnimated(std::string_view bytes) {
  auto r = PNGIsAnimated(
      [bytes](uint64_t off, char* buf, size_t n) -> base::Result<size_t> {
        if (off >= bytes.size()) return size_t{0};
        const size_t k = std::min<uint64_t>(n, bytes.size() - off);
        std::memcpy(buf, bytes.data() + off, k);
        return k;
      });
  return r && *r;
}

}  // namespace img
