#include "img/png_decoder.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <string>
#include <vector>

#include "img/decoder_util.h"
#include "img/png_io.h"
#include "platform/files.h"

namespace img {
namespace {

using internal::CheckPixelCount;
using internal::PngError;
using internal::PngIo;
using internal::PngWarning;
using internal::SkipAncillaryChunks;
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

// The transforms of every pixel read: 8 bits per sample, one byte per
// palette index, tRNS as an alpha sample except for palettes; then the
// palette (RGBA entries) of a palette image. A row then holds width x
// ChannelsOf(PngModel(...)) bytes. Errors longjmp to png's jump buffer,
// except a row layout other than that, which returns false.
bool SetUpRows(png_structp png, png_infop info,
               std::vector<std::array<uint8_t, 4>>* palette,
               std::string* error) {
  const png_uint_32 w = png_get_image_width(png, info);
  const int color_type = png_get_color_type(png, info);
  const bool has_trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  const PixelModel model = PngModel(color_type, has_trns);
  png_set_strip_16(png);
  png_set_packing(png);
  if (color_type == PNG_COLOR_TYPE_GRAY) png_set_expand_gray_1_2_4_to_8(png);
  if (has_trns && color_type != PNG_COLOR_TYPE_PALETTE) {
    png_set_tRNS_to_alpha(png);
  }
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != size_t{w} * ChannelsOf(model)) {
    *error = "png: unexpected row layout";
    return false;
  }
  if (model == PixelModel::kPalette) {
    png_colorp plte = nullptr;
    int n = 0;
    if (png_get_PLTE(png, info, &plte, &n) == 0 || n <= 0) {
      png_error(png, "palette image without a palette");
    }
    png_bytep alpha = nullptr;
    int n_alpha = 0;
    if (has_trns) png_get_tRNS(png, info, &alpha, &n_alpha, nullptr);
    if (!TryResize(*palette, static_cast<size_t>(n))) {
      png_error(png, "out of memory");
    }
    for (int i = 0; i < n; ++i) {
      (*palette)[i] = {plte[i].red, plte[i].green, plte[i].blue,
                       static_cast<uint8_t>(i < n_alpha ? alpha[i] : 255)};
    }
  }
  return true;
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
  SkipAncillaryChunks(png);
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
  if (!SetUpRows(png, info, &out->palette, error)) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  const size_t channels = static_cast<size_t>(ChannelsOf(model));
  out->width = static_cast<int>(w);
  out->height = static_cast<int>(h);
  out->model = model;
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

// ---- one row at a time ----

struct PngRowReader::State {
  ~State() {
    if (png != nullptr) png_destroy_read_struct(&png, &info, nullptr);
    if (file != nullptr) std::fclose(file);
  }

  std::FILE* file = nullptr;
  PngIo io;
  png_structp png = nullptr;
  png_infop info = nullptr;
  int width = 0, height = 0;
  PixelModel model = PixelModel::kRGB;
  std::vector<std::array<uint8_t, 4>> palette;
  bool interlaced = false;
  int rows_read = 0;
  bool index_out_of_range = false;  // seen in a row read so far
  bool failed = false;  // after an error libpng's state is undefined
};

namespace {

// Everything that can longjmp stays inside this one function.
bool RunPngRowHeader(PngRowReader::State* s, std::string* error) {
  s->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &s->io, PngError,
                                  PngWarning);
  if (s->png != nullptr) s->info = png_create_info_struct(s->png);
  if (s->png == nullptr || s->info == nullptr) {
    *error = "png: out of memory";
    return false;
  }
  if (setjmp(png_jmpbuf(s->png))) {
    *error = std::string("png: ") + s->io.message;
    s->failed = true;
    return false;
  }
  png_set_read_fn(s->png, &s->io, PngRead);
  SkipAncillaryChunks(s->png);
  png_read_info(s->png, s->info);
  const png_uint_32 w = png_get_image_width(s->png, s->info);
  const png_uint_32 h = png_get_image_height(s->png, s->info);
  if (auto e = CheckPixelCount("png", w, h)) {
    *error = e->text();
    return false;
  }
  s->width = static_cast<int>(w);
  s->height = static_cast<int>(h);
  s->model = PngModel(png_get_color_type(s->png, s->info),
                      png_get_valid(s->png, s->info, PNG_INFO_tRNS) != 0);
  s->interlaced = png_get_interlace_type(s->png, s->info) != PNG_INTERLACE_NONE;
  return SetUpRows(s->png, s->info, &s->palette, error);
}

// Everything that can longjmp stays inside this one function.
bool RunPngRow(PngRowReader::State* s, uint8_t* row, std::string* error) {
  if (setjmp(png_jmpbuf(s->png))) {
    *error = std::string("png: ") + s->io.message;
    s->failed = true;
    return false;
  }
  png_read_row(s->png, row, nullptr);
  return true;
}

}  // namespace

PngRowReader::PngRowReader() : state_(std::make_unique<State>()) {}
PngRowReader::~PngRowReader() = default;

base::Result<std::unique_ptr<PngRowReader>> PngRowReader::Open(
    const std::string& path) {
  std::unique_ptr<PngRowReader> reader(new PngRowReader());
  State* s = reader->state_.get();
  auto opened = platform::OpenStdioForReading(path);
  if (!opened) {
    return base::Unexpected(internal::FileError("open", path, opened.error()));
  }
  s->file = *opened;
  // As format detection: the first four bytes decide, and a damaged rest of
  // the signature is the decoder's error.
  char head[4];
  if (std::fread(head, 1, sizeof head, s->file) != sizeof head ||
      std::memcmp(head, "\x89PNG", 4) != 0) {
    return std::unique_ptr<PngRowReader>();
  }
  if (std::fseek(s->file, 0, SEEK_SET) != 0) {
    return base::Unexpected(
        internal::FileError("seek", path, platform::ErrnoError(errno)));
  }
  // libpng asks for a few kilobytes at a time.
  std::setvbuf(s->file, nullptr, _IOFBF, size_t{1} << 16);
  s->io.file = s->file;
  std::string error;
  if (!RunPngRowHeader(s, &error)) return base::Unexpected(error);
  return reader;
}

int PngRowReader::width() const { return state_->width; }
int PngRowReader::height() const { return state_->height; }
PixelModel PngRowReader::model() const { return state_->model; }
const std::vector<std::array<uint8_t, 4>>& PngRowReader::palette() const {
  return state_->palette;
}
size_t PngRowReader::row_bytes() const {
  return size_t(state_->width) * ChannelsOf(state_->model);
}
bool PngRowReader::interlaced() const { return state_->interlaced; }

base::Result<void> PngRowReader::ReadRow(uint8_t* row) {
  State* s = state_.get();
  if (s->failed) return base::Unexpected("png: no rows after an error");
  if (s->interlaced) {
    return base::Unexpected("png: interlaced rows are not read one by one");
  }
  if (s->rows_read >= s->height) {
    return base::Unexpected("png: no rows after the last");
  }
  std::string error;
  if (!RunPngRow(s, row, &error)) return base::Unexpected(error);
  ++s->rows_read;
  if (s->model == PixelModel::kPalette) {
    // As DecodePng: indices past the palette are refused, once every row
    // has decoded (so that a damaged later row is the error, as there).
    const size_t n = s->palette.size();
    s->index_out_of_range |=
        std::any_of(row, row + s->width, [n](uint8_t i) { return i >= n; });
    if (s->index_out_of_range && s->rows_read == s->height) {
      s->failed = true;
      return base::Unexpected("png: palette index out of range");
    }
  }
  return {};
}

}  // namespace img
