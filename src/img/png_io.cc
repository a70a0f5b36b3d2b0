/*
 * Keeps libpng's failure text in the PngIo, then jumps to the point set by setjmp, because
 * libpng's error callback must not return.
 */
#include "img/png_io.h"

namespace img::internal {

void PngError(png_structp png, png_const_charp msg) {
  auto* io = static_cast<PngIo*>(png_get_error_ptr(png));
  // Longer messages are cut to 255 characters plus the terminator.
  std::snprintf(io->message, sizeof io->message, "%s", msg);
  png_longjmp(png, 1);
}

void PngWarning(png_structp, png_const_charp) {}

void SkipAncillaryChunks(png_structp png) {
  // Unknown chunks, and the known ones the decoder has no use for.
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
  // Entries are five bytes, name plus NUL; the literal's own terminator completes the last, so 85
  // / 5 gives 17 names.
  static constexpr png_byte kSkipped[] =
      "bKGD\0cHRM\0eXIf\0gAMA\0hIST\0iCCP\0iTXt\0oFFs\0pCAL\0pHYs\0sBIT\0"
      "sCAL\0sPLT\0sRGB\0tEXt\0tIME\0zTXt";
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kSkipped,
                              static_cast<int>(sizeof kSkipped / 5));
  png_set_chunk_malloc_max(png, png_alloc_size_t{8} << 20);
}

}  // namespace img::internal
