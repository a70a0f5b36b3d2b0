#include "img/png_encoder.h"

#include <png.h>

#include <utility>
#include <vector>

#include "img/decode.h"
#include "img/decoder_util.h"
#include "img/png_io.h"
#include "img/resample.h"
#include "platform/files.h"

namespace img {
namespace {

using internal::FileError;
using internal::PngError;
using internal::PngIo;
using internal::PngWarning;
using internal::TryResize;

void PngWrite(png_structp png, png_bytep data, size_t n) {
  auto* io = static_cast<PngIo*>(png_get_io_ptr(png));
  bool ok = true;
  try {
    io->out->append(reinterpret_cast<const char*>(data), n);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) png_error(png, "out of memory");
}

void PngFlush(png_structp) {}

// Everything that can longjmp stays inside this one function.
bool RunPngWrite(const Image& image, PngIo* io, std::vector<png_bytep>* rows,
                 std::string* error) {
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, io, PngError, PngWarning);
  if (png == nullptr) {
    *error = "png: out of memory";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    *error = "png: out of memory";
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    *error = std::string("png: ") + io->message;
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, io, PngWrite, PngFlush);
  int color_type = PNG_COLOR_TYPE_RGB;
  switch (image.model) {
    case PixelModel::kGray:
      color_type = PNG_COLOR_TYPE_GRAY;
      break;
    case PixelModel::kGrayAlpha:
      color_type = PNG_COLOR_TYPE_GRAY_ALPHA;
      break;
    case PixelModel::kPalette:
      color_type = PNG_COLOR_TYPE_PALETTE;
      break;
    case PixelModel::kRGB:
      color_type = PNG_COLOR_TYPE_RGB;
      break;
    case PixelModel::kRGBA:
      color_type = PNG_COLOR_TYPE_RGB_ALPHA;
      break;
  }
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width),
               static_cast<png_uint_32>(image.height), 8, color_type,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (image.model == PixelModel::kPalette) {
    png_color plte[256];
    png_byte trns[256];
    int last_translucent = -1;
    const int n = static_cast<int>(image.palette.size());
    for (int i = 0; i < n; ++i) {
      plte[i] = {image.palette[i][0], image.palette[i][1], image.palette[i][2]};
      trns[i] = image.palette[i][3];
      if (trns[i] != 255) last_translucent = i;
    }
    png_set_PLTE(png, info, plte, n);
    // Alpha of a palette lives in tRNS, cut after its last translucent entry.
    if (last_translucent >= 0) {
      png_set_tRNS(png, info, trns, last_translucent + 1, nullptr);
    }
  }
  png_write_info(png, info);
  const size_t stride = size_t(image.width) * image.Channels();
  if (!TryResize(*rows, static_cast<size_t>(image.height))) {
    png_error(png, "out of memory");
  }
  for (int y = 0; y < image.height; ++y) {
    (*rows)[y] = const_cast<png_bytep>(image.pix.data() + size_t(y) * stride);
  }
  png_write_image(png, rows->data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

base::Result<std::string> PNGImageToBytes(const Image& image) {
  if (!IsValidImage(image)) {
    return base::Unexpected("png: invalid image (" +
                            std::to_string(image.width) + "x" +
                            std::to_string(image.height) + ", " +
                            std::to_string(image.pix.size()) + " bytes)");
  }
  if (image.model == PixelModel::kPalette) {
    for (uint8_t idx : image.pix) {
      if (idx >= image.palette.size()) {
        return base::Unexpected("png: palette index out of range");
      }
    }
  }
  std::string out;
  PngIo io;
  io.out = &out;
  std::vector<png_bytep> rows;
  std::string error;
  if (!RunPngWrite(image, &io, &rows, &error)) return base::Unexpected(error);
  return out;
}

base::Result<Image> ResizePNG(const std::string& input,
                              const std::string& output, int width,
                              int height) {
  auto img = openImage(input);
  if (!img) return base::Unexpected(img.error());
  auto resampled = ResampleMitchell(*img, width, height);
  if (!resampled) return base::Unexpected(resampled.error());
  Image out = std::move(*resampled);
  if (output.empty()) return out;
  auto bytes = PNGImageToBytes(out);
  if (!bytes) return base::Unexpected(bytes.error());
  auto file = platform::File::Create(output, {.exclusive = false});
  if (!file) return base::Unexpected(FileError("open", output, file.error()));
  if (auto e = file->WriteAll(*bytes)) {
    return base::Unexpected(FileError("write", output, *e));
  }
  if (auto e = file->Close()) {
    return base::Unexpected(FileError("close", output, *e));
  }
  return out;
}

}  // namespace img
