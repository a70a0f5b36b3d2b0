// libpng glue shared by the PNG decoder and encoder: where bytes come from or
// go, and error callbacks that keep libpng's message and jump back.
#ifndef IMG_PNG_IO_H_
#define IMG_PNG_IO_H_

#include <png.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace img::internal {

// Reads come from data[pos, size) or, when file is set, from file; writes
// append to out.
struct PngIo {
  const uint8_t* data = nullptr;
  size_t size = 0, pos = 0;
  std::FILE* file = nullptr;
  std::string* out = nullptr;
  char message[256] = {0};
};

// Error callback: keeps the message in the PngIo given as error pointer and
// longjmps to the png's jump buffer.
void PngError(png_structp png, png_const_charp msg);
// Warnings are ignored.
void PngWarning(png_structp png, png_const_charp msg);

// Readers keep only the chunks that make the picture (IHDR, PLTE, tRNS, IDAT,
// IEND). Every other chunk is skipped unread, so a length field claiming
// gigabytes costs nothing; any chunk libpng still buffers is held to a few
// megabytes.
void SkipAncillaryChunks(png_structp png);

}  // namespace img::internal

#endif  // IMG_PNG_IO_H_
