/*
 * Encodes patterned JPEGs in memory with libjpeg and reads the frame size back from JPEG bytes.
 * EncodeTestJpeg hands a fixed pattern to EncodeJpeg, which feeds libjpeg row by row. Encoding
 * keeps libjpeg's standard error handler, which exits the process; JpegSize jumps out instead and
 * returns (0, 0).
 */
#include "testing/test_jpeg.h"

#include <setjmp.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

namespace testing_util {
namespace {

// pub must stay first: libjpeg holds a pointer to it, which JumpOnError casts back to the whole
// struct.
struct ErrorJump {
  jpeg_error_mgr pub;
  jmp_buf jump;
};

void JumpOnError(j_common_ptr cinfo) {
  longjmp(reinterpret_cast<ErrorJump*>(cinfo->err)->jump, 1);
}

}  // namespace

std::string EncodeJpeg(int width, int height, int components,
                       const PixelPattern& pattern, int quality,
                       bool progressive) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buf, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = components;
  cinfo.in_color_space = components == 1   ? JCS_GRAYSCALE
                         : components == 4 ? JCS_CMYK
                                           : JCS_RGB;
  // The defaults depend on in_color_space and overwrite quality and scan settings, so this call
  // sits between them.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  if (progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<unsigned char> row(static_cast<size_t>(width) * components);
  while (cinfo.next_scanline < cinfo.image_height) {
    const int y = static_cast<int>(cinfo.next_scanline);
    for (int x = 0; x < width; x++) {
      const Samples v = pattern(x, y);
      for (int c = 0; c < components; c++) row[x * components + c] = v[c];
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&cinfo, &r, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // buf and size are final only after jpeg_finish_compress; destroying cinfo leaves the malloc'd
  // buffer to be freed here.
  std::string out(reinterpret_cast<char*>(buf), size);
  free(buf);
  return out;
}

std::string EncodeTestJpeg(int width, int height, int components, int quality) {
  return EncodeJpeg(
      width, height, components,
      [width, height](int x, int y) {
        // Tile column plus row picks the blocks: x=320, y=0 gives 5, a block; x=64, y=0 gives 1,
        // plain gradient.
        const bool block = ((x / 64) + (y / 64)) % 5 == 0;
        return Samples{static_cast<uint8_t>(block ? 255 : x * 255 / width),
                       static_cast<uint8_t>(y * 255 / height),
                       static_cast<uint8_t>(block ? 0 : 128), 0};
      },
      quality);
}

std::pair<int, int> JpegSize(std::string_view bytes) {
  jpeg_decompress_struct cinfo;
  ErrorJump err;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = JumpOnError;
  jpeg_create_decompress(&cinfo);
  // Returns 0 when set and 1 after a libjpeg error; set before jpeg_mem_src, which already rejects
  // empty input.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return {0, 0};
  }
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()),
               bytes.size());
  jpeg_read_header(&cinfo, TRUE);
  const std::pair<int, int> size(cinfo.image_width, cinfo.image_height);
  jpeg_destroy_decompress(&cinfo);
  return size;
}

}  // namespace testing_util
