// The PNG decoder behind DecodeImageBytes and readDecodeConfig, and a reader
// of a PNG file one row at a time.
//
// Thread safety: the functions are free of shared state; a PngRowReader
// belongs to one thread at a time.
#ifndef IMG_PNG_DECODER_H_
#define IMG_PNG_DECODER_H_

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "img/image.h"

namespace img {

// The whole picture; damaged, truncated or oversized data are errors.
base::Result<Image> DecodePng(std::string_view data);

// Header facts from data, or from an open file read from its current
// position. The cost does not depend on the pixel count.
base::Result<DecodeConfig> ReadPngConfig(std::string_view data);
base::Result<DecodeConfig> ReadPngConfigFile(std::FILE* file);

// A PNG file decoded one row at a time, with the same pixels and the same
// errors as DecodePng, holding two rows at most.
class PngRowReader {
 public:
  // Opens the file (close-on-exec) and reads its header: nullptr when the
  // file does not start like a PNG; an error when it cannot be opened, its
  // header is damaged, or it has no pixels or more than kMaxPixels.
  static base::Result<std::unique_ptr<PngRowReader>> Open(
      const std::string& path);
  ~PngRowReader();

  int width() const;
  int height() const;
  // The model of the rows (as DecodePng's picture) and, for kPalette, the
  // palette.
  PixelModel model() const;
  const std::vector<std::array<uint8_t, 4>>& palette() const;
  // Bytes of one row: width() x ChannelsOf(model()).
  size_t row_bytes() const;
  // Interlaced rows are complete only after the last pass; ReadRow refuses
  // them.
  bool interlaced() const;

  // Decodes the next row, top to bottom, into row (row_bytes() bytes). An
  // error for damaged or missing data, a row past the last, or (at the last
  // row, as DecodePng finds it after the whole picture) a palette index past
  // the palette; no row can be read after an error.
  base::Result<void> ReadRow(uint8_t* row);

  struct State;

 private:
  PngRowReader();
  std::unique_ptr<State> state_;
};

}  // namespace img

#endif  // IMG_PNG_DECODER_H_
