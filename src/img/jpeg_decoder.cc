#include "img/jpeg_decoder.h"

#include <csetjmp>
#include <cstring>
#include <string>

// jpeglib.h needs size_t and FILE declared first.
#include <jerror.h>
#include <jpeglib.h>

#include "img/decoder_util.h"

namespace img {
namespace {

using internal::CheckPixelCount;
using internal::TryResize;

struct JpegErr {
  jpeg_error_mgr mgr;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  bool data_ran_out = false;
};

[[noreturn]] void JpegErrorExit(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<JpegErr*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->message);
  std::longjmp(e->jump, 1);
}

// Whether the data ran out while the last row of blocks of the only scan was
// being decoded. The entropy decoder reads ahead, so a file that lacks just
// its end marker ends here after all its pixel data was read.
bool InLastRowOfOnlyScan(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return false;
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  return !d->progressive_mode && d->comps_in_scan > 0 &&
         d->comps_in_scan == d->num_components &&
         d->input_iMCU_row + 1 >= d->total_iMCU_rows;
}

// Warnings are counted, and corrupt-data warnings still yield a whole
// picture. Missing data ends the decode: the data running out anywhere but
// in the last row of blocks, or there with bits of that row still wanting
// (libjpeg then reports hitting the end marker it made up).
void JpegEmitMessage(j_common_ptr cinfo, int level) {
  if (level >= 0) return;  // trace messages
  cinfo->err->num_warnings++;
  auto* e = reinterpret_cast<JpegErr*>(cinfo->err);
  const int code = cinfo->err->msg_code;
  if (code == JWRN_JPEG_EOF) {
    if (!InLastRowOfOnlyScan(cinfo)) JpegErrorExit(cinfo);
    e->data_ran_out = true;
  } else if (code == JWRN_HIT_MARKER && e->data_ran_out) {
    cinfo->err->msg_code = JWRN_JPEG_EOF;  // say what is really wrong
    JpegErrorExit(cinfo);
  }
}

enum class JpegMode { kHeader, kPixels };

// Everything that can longjmp stays inside this one function; objects with
// destructors are owned by the caller.
bool RunJpeg(const uint8_t* data, size_t size, std::FILE* file, JpegMode mode,
             Image* out, DecodeConfig* config, std::string* error) {
  jpeg_decompress_struct cinfo;
  JpegErr err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = JpegErrorExit;
  err.mgr.emit_message = JpegEmitMessage;
  err.message[0] = '\0';
  if (setjmp(err.jump)) {
    *error = std::string("jpeg: ") + err.message;
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  if (file != nullptr) {
    jpeg_stdio_src(&cinfo, file);
  } else {
    jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  }
  jpeg_read_header(&cinfo, TRUE);
  const bool gray = cinfo.jpeg_color_space == JCS_GRAYSCALE;
  const bool cmyk =
      cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  if (mode == JpegMode::kHeader) {
    config->width = static_cast<int>(cinfo.image_width);
    config->height = static_cast<int>(cinfo.image_height);
    config->model = gray ? PixelModel::kGray : PixelModel::kRGB;
    config->format = "jpeg";
    jpeg_destroy_decompress(&cinfo);
    return true;
  }
  if (auto e = CheckPixelCount("jpeg", cinfo.image_width, cinfo.image_height)) {
    *error = e->text();
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  cinfo.out_color_space = gray ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_RGB;
  jpeg_start_decompress(&cinfo);
  const size_t w = cinfo.output_width, h = cinfo.output_height;
  out->width = static_cast<int>(w);
  out->height = static_cast<int>(h);
  out->model = gray ? PixelModel::kGray : PixelModel::kRGB;
  const size_t out_c = gray ? 1 : 3;
  if (!TryResize(out->pix, w * h * out_c)) {
    *error = "jpeg: out of memory";
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  const size_t in_c = static_cast<size_t>(cinfo.output_components);
  // From the decoder's own pool, released by jpeg_destroy_decompress.
  JSAMPARRAY rows = (*cinfo.mem->alloc_sarray)(
      reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
      static_cast<JDIMENSION>(w * in_c), 1);
  JSAMPROW row = rows[0];
  // Adobe files store CMYK inverted.
  const bool inverted = cmyk && cinfo.saw_Adobe_marker;
  while (cinfo.output_scanline < cinfo.output_height) {
    const size_t y = cinfo.output_scanline;
    jpeg_read_scanlines(&cinfo, &row, 1);
    uint8_t* dst = out->pix.data() + y * w * out_c;
    if (!cmyk) {
      std::memcpy(dst, row, w * out_c);
      continue;
    }
    for (size_t x = 0; x < w; ++x) {
      int c = row[4 * x], m = row[4 * x + 1], yy = row[4 * x + 2],
          k = row[4 * x + 3];
      if (!inverted) c = 255 - c, m = 255 - m, yy = 255 - yy, k = 255 - k;
      dst[3 * x] = static_cast<uint8_t>(c * k / 255);
      dst[3 * x + 1] = static_cast<uint8_t>(m * k / 255);
      dst[3 * x + 2] = static_cast<uint8_t>(yy * k / 255);
    }
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

}  // namespace

base::Result<Image> DecodeJpeg(std::string_view data) {
  Image img;
  std::string error;
  if (!RunJpeg(reinterpret_cast<const uint8_t*>(data.data()), data.size(),
               nullptr, JpegMode::kPixels, &img, nullptr, &error)) {
    return base::Unexpected(error);
  }
  return img;
}

base::Result<DecodeConfig> ReadJpegConfig(std::string_view data) {
  DecodeConfig c;
  std::string error;
  if (!RunJpeg(reinterpret_cast<const uint8_t*>(data.data()), data.size(),
               nullptr, JpegMode::kHeader, nullptr, &c, &error)) {
    return base::Unexpected(error);
  }
  return c;
}

base::Result<DecodeConfig> ReadJpegConfigFile(std::FILE* file) {
  DecodeConfig c;
  std::string error;
  if (!RunJpeg(nullptr, 0, file, JpegMode::kHeader, nullptr, &c, &error)) {
    return base::Unexpected(error);
  }
  return c;
}

}  // namespace img
