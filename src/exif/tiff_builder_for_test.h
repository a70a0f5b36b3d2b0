// Builds small TIFF blocks for tests: a header, a chain of directories with
// their out-of-line values, and a tail (e.g. thumbnail bytes).
#ifndef EXIF_TIFF_BUILDER_FOR_TEST_H_
#define EXIF_TIFF_BUILDER_FOR_TEST_H_

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tiff_test {

inline std::string U16(bool big, uint16_t v) {
  return big ? std::string{char(v >> 8), char(v & 0xFF)}
             : std::string{char(v & 0xFF), char(v >> 8)};
}

inline std::string U32(bool big, uint32_t v) {
  return big ? U16(true, uint16_t(v >> 16)) + U16(true, uint16_t(v))
             : U16(false, uint16_t(v)) + U16(false, uint16_t(v >> 16));
}

struct Entry {
  uint16_t id = 0, type = 0;
  uint32_t count = 0;
  std::string value;            // value bytes in the block's order
  bool offset_of_tail = false;  // value = the tail's offset (a LONG)
};

struct Dir {
  Dir(std::vector<Entry> e = {}, std::optional<uint32_t> n = std::nullopt)
      : entries(std::move(e)), next(n) {}
  std::vector<Entry> entries;
  std::optional<uint32_t> next;  // default: the following directory, or 0
};

struct Block {
  std::string bytes;
  std::vector<uint32_t> dir_offsets;
  uint32_t tail_offset = 0;
};

inline Entry Long(bool big, uint16_t id, uint32_t v) {
  return {id, 4, 1, U32(big, v)};
}
inline Entry Short(bool big, uint16_t id, uint16_t v) {
  return {id, 3, 1, U16(big, v)};
}

// Layout: header, then per directory its entries and its out-of-line values,
// then the tail.
inline Block BuildTiff(bool big, const std::vector<Dir>& dirs,
                       const std::string& tail = "") {
  Block b;
  uint32_t pos = 8;
  for (const Dir& d : dirs) {
    b.dir_offsets.push_back(pos);
    pos += 2 + 12 * uint32_t(d.entries.size()) + 4;
    for (const Entry& e : d.entries) {
      if (e.value.size() > 4) pos += uint32_t(e.value.size());
    }
  }
  b.tail_offset = pos;
  b.bytes = std::string(big ? "MM" : "II") + U16(big, 42) +
            U32(big, dirs.empty() ? 0 : 8);
  for (size_t i = 0; i < dirs.size(); ++i) {
    const Dir& d = dirs[i];
    std::string values;
    uint32_t value_pos =
        b.dir_offsets[i] + 2 + 12 * uint32_t(d.entries.size()) + 4;
    b.bytes += U16(big, uint16_t(d.entries.size()));
    for (const Entry& e : d.entries) {
      b.bytes += U16(big, e.id) + U16(big, e.type) + U32(big, e.count);
      std::string v = e.offset_of_tail ? U32(big, b.tail_offset) : e.value;
      if (v.size() > 4) {
        b.bytes += U32(big, value_pos);
        value_pos += uint32_t(v.size());
        values += v;
      } else {
        v.resize(4, '\0');
        b.bytes += v;
      }
    }
    const uint32_t next =
        d.next ? *d.next : (i + 1 < dirs.size() ? b.dir_offsets[i + 1] : 0);
    b.bytes += U32(big, next);
    b.bytes += values;
  }
  b.bytes += tail;
  return b;
}

}  // namespace tiff_test

#endif  // EXIF_TIFF_BUILDER_FOR_TEST_H_
