#include "img/gif_structure.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

namespace img {
namespace {

// Header (6) and logical screen descriptor (7).
constexpr size_t kScreenEnd = 13;
// The byte of the logical screen descriptor's flags.
constexpr size_t kScreenFlags = 10;
// An image descriptor after its 0x2C: left, top, width, height, flags.
constexpr size_t kImageDescriptor = 9;
constexpr size_t kImageFlags = 8;

constexpr uint8_t kExtension = 0x21;
constexpr uint8_t kImage = 0x2C;
constexpr uint8_t kTrailer = 0x3B;

// A colour table follows when bit 7 of the flags is set; it holds
// 2^(size field + 1) entries of 3 bytes.
size_t ColourTableBytes(uint8_t flags) {
  return (flags & 0x80) ? size_t{3} << ((flags & 0x07) + 1) : 0;
}

std::string Bytes(size_t n) {
  return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

// The data seen through a buffer that only moves forward. Every byte is
// read once, in order, so the end is known exactly when a read falls short.
class Cursor {
 public:
  Cursor(const GifReadAt& read, size_t window)
      : read_(read), window_(std::max<size_t>(window, 1)) {}

  // Bytes [pos, pos + n) of the data, valid until the next call. pos is not
  // before the pos of an earlier call. The error names what was expected
  // there, its position and length, and where the data ends.
  base::Result<const uint8_t*> Get(uint64_t pos, size_t n, const char* what) {
    if (auto e = Fill(pos, n)) return base::Unexpected(*e);
    if (End() < pos + n) {
      return base::Unexpected(
          std::string(what) + " at " + std::to_string(pos) + " (" + Bytes(n) +
          ") runs past the end of the data at " + std::to_string(End()));
    }
    return reinterpret_cast<const uint8_t*>(buf_.data()) + (pos - base_);
  }

  // Whether the data ends exactly at pos (nothing at pos or after).
  base::Result<bool> EndsAt(uint64_t pos) {
    if (auto e = Fill(pos, 1)) return base::Unexpected(*e);
    return End() <= pos;
  }

 private:
  // The offset after the last byte read so far.
  uint64_t End() const { return base_ + buf_.size(); }

  // Reads on until [pos, pos + n) is buffered or the data ends. Bytes before
  // pos are dropped when the buffer is refilled, so it holds at most
  // n + window_ bytes.
  base::MaybeError Fill(uint64_t pos, size_t n) {
    if (pos < base_) {
      return base::Error("GIF read at " + std::to_string(pos) +
                         ": behind the buffer at " + std::to_string(base_));
    }
    while (End() < pos + n && !ended_) {
      const size_t drop = static_cast<size_t>(std::min(pos, End()) - base_);
      buf_.erase(0, drop);
      base_ += drop;
      const uint64_t off = End();
      const size_t have = buf_.size();
      buf_.resize(have + window_);
      auto k = read_(off, buf_.data() + have, window_);
      if (!k) {
        buf_.resize(have);
        return base::Error("GIF read at " + std::to_string(off) + ": " +
                           k.error().text());
      }
      if (*k > window_) {
        buf_.resize(have);
        return base::Error("GIF read at " + std::to_string(off) + ": got " +
                           std::to_string(*k) + " bytes for " +
                           std::to_string(window_));
      }
      buf_.resize(have + *k);
      ended_ = *k == 0;
    }
    return std::nullopt;
  }

  const GifReadAt& read_;
  const size_t window_;
  std::string buf_;     // the data from base_ on
  uint64_t base_ = 0;   // offset of buf_[0]
  bool ended_ = false;  // a read at End() gave nothing
};

// Skips sub-blocks from pos up to and past the zero length that ends them;
// length and data name a sub-block's length byte and its data in errors.
base::MaybeError SkipSubBlocks(Cursor& c, uint64_t& pos, const char* length,
                               const char* data) {
  for (;;) {
    auto len = c.Get(pos, 1, length);
    if (!len) return len.error();
    const size_t n = **len;
    ++pos;
    if (n == 0) return std::nullopt;
    if (auto bytes = c.Get(pos, n, data); !bytes) return bytes.error();
    pos += n;
  }
}

base::MaybeError Walk(Cursor& c) {
  auto screen = c.Get(0, kScreenEnd, "GIF header and logical screen");
  if (!screen) return screen.error();
  if (std::memcmp(*screen, "GIF87a", 6) != 0 &&
      std::memcmp(*screen, "GIF89a", 6) != 0) {
    return base::Error("GIF header at 0 (6 bytes) is not GIF87a or GIF89a");
  }
  uint64_t pos = kScreenEnd;
  if (size_t n = ColourTableBytes((*screen)[kScreenFlags])) {
    if (auto t = c.Get(pos, n, "GIF global colour table"); !t) {
      return t.error();
    }
    pos += n;
  }
  uint64_t images = 0;
  for (;;) {
    auto block = c.Get(pos, 1, "GIF block (0x21, 0x2C or the trailer 0x3B)");
    if (!block) return block.error();
    switch (**block) {
      case kExtension: {
        if (auto label = c.Get(pos + 1, 1, "GIF extension label"); !label) {
          return label.error();
        }
        pos += 2;
        if (auto e = SkipSubBlocks(c, pos, "GIF extension sub-block length",
                                   "GIF extension sub-block")) {
          return e;
        }
        break;
      }
      case kImage: {
        auto d = c.Get(pos + 1, kImageDescriptor, "GIF image descriptor");
        if (!d) return d.error();
        const size_t table = ColourTableBytes((*d)[kImageFlags]);
        pos += 1 + kImageDescriptor;
        if (table > 0) {
          if (auto t = c.Get(pos, table, "GIF local colour table"); !t) {
            return t.error();
          }
          pos += table;
        }
        if (auto m = c.Get(pos, 1, "GIF LZW minimum code size"); !m) {
          return m.error();
        }
        ++pos;
        if (auto e = SkipSubBlocks(c, pos, "GIF image data sub-block length",
                                   "GIF image data sub-block")) {
          return e;
        }
        ++images;
        break;
      }
      case kTrailer: {
        if (images == 0) {
          return base::Error("GIF trailer at " + std::to_string(pos) +
                             " comes before any image");
        }
        auto ends = c.EndsAt(pos + 1);
        if (!ends) return ends.error();
        if (!*ends) {
          return base::Error("GIF trailer at " + std::to_string(pos) +
                             " is not the last byte: the data goes on");
        }
        return std::nullopt;
      }
      default: {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02X", **block);
        return base::Error("GIF block at " + std::to_string(pos) +
                           " starts with " + hex +
                           ", not 0x21, 0x2C or the trailer 0x3B");
      }
    }
  }
}

}  // namespace

base::MaybeError CheckGifStructure(const GifReadAt& read, size_t window) {
  Cursor c(read, window);
  return Walk(c);
}

base::MaybeError CheckGifStructure(std::string_view bytes) {
  return CheckGifStructure(
      [bytes](uint64_t off, char* buf, size_t n) -> base::Result<size_t> {
        if (off >= bytes.size()) return 0;
        const size_t k = std::min<uint64_t>(n, bytes.size() - off);
        std::memcpy(buf, bytes.data() + off, k);
        return k;
      });
}

GifReadAt GifReadAtFile(const platform::File& file, std::string path) {
  return [&file, path = std::move(path)](uint64_t off, char* buf,
                                         size_t n) -> base::Result<size_t> {
    platform::OsResult<size_t> r = file.ReadAt(buf, n, off);
    if (!r) return base::Unexpected(platform::ToError("read", path, r.error()));
    return *r;
  };
}

}  // namespace img
