#include "img/png_decoder.h"

#include <png.h>

#include <cstring>
#include <string>
#include <vector>

#include "img/decoder_util.h"
#include "img/png_io.h"

namespace img {
namespace {

using internal::CheckPixelCount;
using internal::PngError;
using internal::PngIo;
using internal::PngWarning;
using internal::TryResize;

void PngRead(png_structp png, png_bytep buf, size_t n) {
  auto* io = static_cast<PngIo*>(png_get_io_ptr(png));
  if (io->file != nullptr) {
    if (std::fread(buf, 1, n, io->file) != n) {
      png_error(png, "unexpected end of PNG data");
    }
    return;
  }
  if (n > io->size - io->pos) png_error(png, "unexpected end of PNG data");
  std::memcpy(buf, io->data + io->pos, n);
  io->pos += n;
}

PixelModel PngModel(int color_type, bool has_trns) {
  switch (color_type) {
    case PNG_COLOR_TYPE_GRAY:
      return has_trns ? PixelModel::kGrayAlpha : PixelModel::kGray;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return PixelModel::kGrayAlpha;
    case PNG_COLOR_TYPE_PALETTE:
      return PixelModel::kPalette;
    case PNG_COLOR_TYPE_RGB:
      return has_trns ? PixelModel::kRGBA : PixelModel::kRGB;
    default:
      return PixelModel::kRGBA;
  }
}

// Everything that can longjmp stays inside this one function.
bool RunPngRead(PngIo* io, bool header_only, Image* out, DecodeConfig* config,
                std::vector<png_bytep>* rows, std::string* error) {
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, io, PngError, PngWarning);
  if (png == nullptr) {
    *error = "png: out of memory";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    *error = "png: out of memory";
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    *error = std::string("png: ") + io->message;
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, io, PngRead);
  png_read_info(png, info);
  const png_uint_32 w = png_get_image_width(png, info);
  const png_uint_32 h = png_get_image_height(png, info);
  const int color_type = png_get_color_type(png, info);
  const bool has_trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  const PixelModel model = PngModel(color_type, has_trns);
  if (header_only) {
    config->width = static_cast<int>(w);
    config->height = static_cast<int>(h);
    config->model = model;
    config->format = "png";
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
  }
  if (auto e = CheckPixelCount("png", w, h)) {
    *error = e->text();
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_strip_16(png);
  png_set_packing(png);
  if (color_type == PNG_COLOR_TYPE_GRAY) png_set_expand_gray_1_2_4_to_8(png);
  if (has_trns && color_type != PNG_COLOR_TYPE_PALETTE) {
    png_set_tRNS_to_alpha(png);
  }
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const size_t channels = static_cast<size_t>(ChannelsOf(model));
  if (png_get_rowbytes(png, info) != size_t{w} * channels) {
    *error = "png: unexpected row layout";
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  out->width = static_cast<int>(w);
  out->height = static_cast<int>(h);
  out->model = model;
  if (model == PixelModel::kPalette) {
    png_colorp plte = nullptr;
    int n = 0;
    if (png_get_PLTE(png, info, &plte, &n) == 0 || n <= 0) {
      png_error(png, "palette image without a palette");
    }
    png_bytep alpha = nullptr;
    int n_alpha = 0;
    if (has_trns) png_get_tRNS(png, info, &alpha, &n_alpha, nullptr);
    if (!TryResize(out->palette, static_cast<size_t>(n))) {
      png_error(png, "out of memory");
    }
    for (int i = 0; i < n; ++i) {
      out->palette[i] = {plte[i].red, plte[i].green, plte[i].blue,
                         static_cast<uint8_t>(i < n_alpha ? alpha[i] : 255)};
    }
  }
  if (!TryResize(out->pix, size_t{w} * h * channels) || !TryResize(*rows, h)) {
    png_error(png, "out of memory");
  }
  for (png_uint_32 y = 0; y < h; ++y) {
    (*rows)[y] = out->pix.data() + size_t{y} * w * channels;
  }
  png_read_image(png, rows->data());
  png_destroy_read_struct(&png, &info, nullptr);
  if (model == PixelModel::kPalette) {
    // Indices past the palette would make a picture no one can show.
    const size_t n = out->palette.size();
    for (uint8_t idx : out->pix) {
      if (idx >= n) {
        *error = "png: palette index out of range";
        return false;
      }
    }
  }
  return true;
}

}  // namespace

base::Result<Image> DecodePng(std::string_view data) {
  PngIo io;
  io.data = reinterpret_cast<const uint8_t*>(data.data());
  io.size = data.size();
  Image img;
  std::vector<png_bytep> rows;
  std::string error;
  if (!RunPngRead(&io, false, &img, nullptr, &rows, &error)) {
    return base::Unexpected(error);
  }
  return img;
}

base::Result<DecodeConfig> ReadPngConfig(std::string_view data) {
  PngIo io;
  io.data = reinterpret_cast<const uint8_t*>(data.data());
  io.size = data.size();
  DecodeConfig c;
  std::string error;
  if (!RunPngRead(&io, true, nullptr, &c, nullptr, &error)) {
    return base::Unexpected(error);
  }
  return c;
}

base::Result<DecodeConfig> ReadPngConfigFile(std::FILE* file) {
  PngIo io;
  io.file = file;
  DecodeConfig c;
  std::string error;
  if (!RunPngRead(&io, true, nullptr, &c, nullptr, &error)) {
    return base::Unexpected(error);
  }
  return c;
}

}  // namespace img
