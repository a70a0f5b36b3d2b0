/*
 * Recognises pictures by their leading bytes, turns JPEG, PNG and GIF data into an Image,
 * resamples an Image and encodes it as PNG. The public entry points pick a decoder through
 * DetectBytesFormat, and the decoder either stops after the header to fill a DecodeConfig or goes
 * on to the pixels. libjpeg and libpng report errors by longjmp back into the function that called
 * setjmp, which frees the library state and hands a message to its caller. ResizePNG chains the
 * stages: read, decode, resample, encode, write. Failures come back as error results, or as an
 * empty Image from the resampler.
 */
#include "img/format.h"

#include <fcntl.h>
#include <gif_lib.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

// jpeglib.h needs size_t and FILE declared first.
#include <jerror.h>
#include <jpeglib.h>

#include "base/log.h"

namespace img {

namespace {

// ---- small helpers ----

std::string ErrnoText(int err) {
  // Lower-cased because it follows other words, as in "open a.png: no such file or directory".
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(s[0]));
  return s;
}

base::Error FileError(const char* op, const std::string& path, int err) {
  return base::Error(std::string(op) + " " + path + ": " + ErrnoText(err));
}

base::Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Unexpected(FileError("open", path, errno));
  std::string data;
  char buf[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return base::Unexpected(FileError("read", path, err));
    }
    // Zero bytes mean end of file; a short read just goes round the loop again.
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// Sizes a buffer, reporting failure instead of throwing: the callers run
// between setjmp and C library frames, which no exception may cross.
template <typename Vec>
bool TryResize(Vec& v, size_t n) {
  try {
    v.resize(n);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

// Returns nullopt when the size is acceptable. The decoders call it before sizing their output, so
// a header claiming a huge picture costs no pixel memory. The product cannot wrap, since both
// factors passed in fit in 32 bits.
base::MaybeError CheckPixelCount(const char* decoder, uint64_t w, uint64_t h) {
  if (w == 0 || h == 0) {
    return base::Error(std::string(decoder) + ": image has no pixels (" +
                       std::to_string(w) + "x" + std::to_string(h) + ")");
  }
  if (w * h > static_cast<uint64_t>(kMaxPixels)) {
    return base::Error(std::string(decoder) + ": image too large (" +
                       std::to_string(w) + "x" + std::to_string(h) +
                       " pixels, at most " + std::to_string(kMaxPixels) + ")");
  }
  return std::nullopt;
}

// ---- JPEG ----

struct JpegErr {
  // Must stay the first member: JpegErrorExit gets a pointer to this field from cinfo->err and
  // casts it back to the whole JpegErr.
  jpeg_error_mgr mgr;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg requires this handler not to return. The text is formatted into JpegErr before the jump,
// because the setjmp branch in RunJpeg reads it from there.
[[noreturn]] void JpegErrorExit(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<JpegErr*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->message);
  std::longjmp(e->jump, 1);
}

// Warnings are counted; those that mean the picture was cut short (the data
// ended, or a marker interrupted the entropy-coded data) end the decode.
// Other corrupt-data warnings still yield a whole picture and are accepted.
void JpegEmitMessage(j_common_ptr cinfo, int level) {
  if (level >= 0) return;  // trace messages
  cinfo->err->num_warnings++;
  // msg_code still names the warning when JpegErrorExit runs, so the warning's own text becomes
  // the decode error.
  const int code = cinfo->err->msg_code;
  if (code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER) JpegErrorExit(cinfo);
}

// kHeader fills config and leaves out alone; kPixels does the reverse, so callers pass null for
// the pointer their mode does not use.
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
  // Set before jpeg_create_decompress because that call can already fail. A jump from a later
  // libjpeg call also lands here, and the destroy releases whatever libjpeg had allocated by then.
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
  // TRUE makes a stream that holds tables but no picture an error.
  jpeg_read_header(&cinfo, TRUE);
  const bool gray = cinfo.jpeg_color_space == JCS_GRAYSCALE;
  const bool cmyk =
      cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  if (mode == JpegMode::kHeader) {
    config->width = static_cast<int>(cinfo.image_width);
    config->height = static_cast<int>(cinfo.image_height);
    // CMYK and YCCK files are reported as kRGB because the pixel path below converts them to three
    // channels.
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
  // libjpeg turns YCCK into CMYK but does not go from CMYK to RGB, so that last step is done by
  // hand in the row loop.
  cinfo.out_color_space = gray ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_RGB;
  jpeg_start_decompress(&cinfo);
  const size_t w = cinfo.output_width, h = cinfo.output_height;
  out->width = static_cast<int>(w);
  out->height = static_cast<int>(h);
  out->model = gray ? PixelModel::kGray : PixelModel::kRGB;
  const size_t out_c = gray ? 1 : 3;
  // A failed allocation must come back as a value here, since a throw would leave without
  // jpeg_destroy_decompress.
  if (!TryResize(out->pix, w * h * out_c)) {
    *error = "jpeg: out of memory";
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  // Four for CMYK, where out_c is three, so rows are decoded into a scratch row first and not
  // straight into out->pix.
  const size_t in_c = static_cast<size_t>(cinfo.output_components);
  // From the decoder's own pool, released by jpeg_destroy_decompress.
  JSAMPARRAY rows = (*cinfo.mem->alloc_sarray)(
      reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
      static_cast<JDIMENSION>(w * in_c), 1);
  JSAMPROW row = rows[0];
  // Adobe files store CMYK inverted.
  const bool inverted = cmyk && cinfo.saw_Adobe_marker;
  while (cinfo.output_scanline < cinfo.output_height) {
    // Read before jpeg_read_scanlines, which advances output_scanline.
    const size_t y = cinfo.output_scanline;
    jpeg_read_scanlines(&cinfo, &row, 1);
    uint8_t* dst = out->pix.data() + y * w * out_c;
    // For gray and RGB the decoded row already has the output layout.
    if (!cmyk) {
      std::memcpy(dst, row, w * out_c);
      continue;
    }
    for (size_t x = 0; x < w; ++x) {
      int c = row[4 * x], m = row[4 * x + 1], yy = row[4 * x + 2],
          k = row[4 * x + 3];
      // Brings both conventions to 255 meaning no ink, so that each colour is a product with k.
      // Stored inverted, c = 200 and k = 128 give 200 * 128 / 255 = 100; stored plainly, c = 0 and
      // k = 0 become 255 and 255, which gives 255, full brightness.
      if (!inverted) c = 255 - c, m = 255 - m, yy = 255 - yy, k = 255 - k;
      dst[3 * x] = static_cast<uint8_t>(c * k / 255);
      dst[3 * x + 1] = static_cast<uint8_t>(m * k / 255);
      dst[3 * x + 2] = static_cast<uint8_t>(yy * k / 255);
    }
  }
  // Reads on to the end-of-image marker, so it can still jump to the setjmp branch after the last
  // row has been stored.
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

base::Result<Image> DecodeJpeg(std::string_view data) {
  Image img;
  std::string error;
  // img and error live in this frame, outside the one that longjmp returns to, so they stay intact
  // and are destroyed normally on failure.
  if (!RunJpeg(reinterpret_cast<const uint8_t*>(data.data()), data.size(),
               nullptr, JpegMode::kPixels, &img, nullptr, &error)) {
    return base::Unexpected(error);
  }
  return img;
}

// ---- PNG ----

struct PngIo {
  // Memory source, used when file is null. pos never passes size, which PngRead relies on when it
  // subtracts.
  const uint8_t* data = nullptr;
  size_t size = 0, pos = 0;
  // Takes precedence over data when set.
  std::FILE* file = nullptr;
  // Destination for PngWrite; unused when reading.
  std::string* out = nullptr;
  // Filled by PngError and read in the setjmp branches. The same PngIo is given to libpng both as
  // error pointer and as I/O pointer.
  char message[256] = {0};
};

// libpng requires this handler not to return. The message is copied, cut to 255 characters if
// longer, before the jump to the setjmp branch of RunPngRead or RunPngWrite.
void PngError(png_structp png, png_const_charp msg) {
  auto* io = static_cast<PngIo*>(png_get_error_ptr(png));
  std::snprintf(io->message, sizeof io->message, "%s", msg);
  png_longjmp(png, 1);
}

// Installed so that libpng does not print its warnings to stderr.
void PngWarning(png_structp, png_const_charp) {}

// There is no way to return a short count to libpng: either n bytes are delivered or png_error
// jumps away.
void PngRead(png_structp png, png_bytep buf, size_t n) {
  auto* io = static_cast<PngIo*>(png_get_io_ptr(png));
  if (io->file != nullptr) {
    if (std::fread(buf, 1, n, io->file) != n) {
      png_error(png, "unexpected end of PNG data");
    }
    return;
  }
  // Compared against the bytes left, because pos + n could wrap for a large n.
  if (n > io->size - io->pos) png_error(png, "unexpected end of PNG data");
  std::memcpy(buf, io->data + io->pos, n);
  io->pos += n;
}

// Gives the model that the pixels will have after the transforms in RunPngRead, so the two must
// change together. A tRNS chunk adds an alpha channel to gray and RGB, while a palette image stays
// kPalette and carries the alpha in its entries.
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
  // From here on a PngError jump lands in this branch. The two create calls above report failure
  // by returning null instead.
  if (setjmp(png_jmpbuf(png))) {
    *error = std::string("png: ") + io->message;
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, io, PngRead);
  // Reads the chunks up to the first image data, so the palette and tRNS are known before a pixel
  // is decoded.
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
  // The transforms bring the supported layouts to one byte per sample. This one reduces 16-bit
  // samples to 8 bits.
  png_set_strip_16(png);
  // Spreads 1, 2 and 4-bit pixels over one byte each without changing their values, which is what
  // palette indices need.
  png_set_packing(png);
  // Gray samples must also be scaled to the full range: a 1-bit white has to become 255, where
  // packing alone would leave it at 1.
  if (color_type == PNG_COLOR_TYPE_GRAY) png_set_expand_gray_1_2_4_to_8(png);
  // Skipped for palettes, since libpng would replace the indices by RGBA pixels.
  if (has_trns && color_type != PNG_COLOR_TYPE_PALETTE) {
    png_set_tRNS_to_alpha(png);
  }
  // Has to come before png_read_update_info, which settles the output layout from the transforms
  // requested so far.
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const size_t channels = static_cast<size_t>(ChannelsOf(model));
  // Checks that libpng will write the row size the buffer is built for, such as 40 bytes for 10
  // RGBA pixels. A larger row would run past its place in out->pix.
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
      // Raising the error through libpng reuses the cleanup in the setjmp branch; no object with a
      // destructor is alive in this function at that point.
      png_error(png, "palette image without a palette");
    }
    png_bytep alpha = nullptr;
    int n_alpha = 0;
    if (has_trns) png_get_tRNS(png, info, &alpha, &n_alpha, nullptr);
    if (!TryResize(out->palette, static_cast<size_t>(n))) {
      png_error(png, "out of memory");
    }
    // tRNS may be shorter than the palette, and the entries after it are opaque. With n = 4 and
    // n_alpha = 2, entries 2 and 3 get alpha 255.
    for (int i = 0; i < n; ++i) {
      out->palette[i] = {plte[i].red, plte[i].green, plte[i].blue,
                         static_cast<uint8_t>(i < n_alpha ? alpha[i] : 255)};
    }
  }
  if (!TryResize(out->pix, size_t{w} * h * channels) || !TryResize(*rows, h)) {
    png_error(png, "out of memory");
  }
  // The row pointers aim into out->pix, so libpng decodes straight into the final buffer. It must
  // not be resized until png_read_image returns.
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

// ---- GIF ----

struct GifSource {
  // Memory source, used when file is null; GifRead keeps pos at or below size.
  const uint8_t* data = nullptr;
  size_t size = 0, pos = 0;
  std::FILE* file = nullptr;
};

// Unlike PngRead this may return fewer bytes than asked; giflib compares the count itself and
// turns a short read into its own error.
int GifRead(GifFileType* gif, GifByteType* buf, int n) {
  auto* src = static_cast<GifSource*>(gif->UserData);
  if (n <= 0) return 0;
  if (src->file != nullptr) {
    return static_cast<int>(
        std::fread(buf, 1, static_cast<size_t>(n), src->file));
  }
  const size_t k = std::min(static_cast<size_t>(n), src->size - src->pos);
  std::memcpy(buf, src->data + src->pos, k);
  src->pos += k;
  return static_cast<int>(k);
}

std::string GifErrorText(int code) {
  // giflib returns null for a code it does not know.
  const char* s = GifErrorString(code);
  return std::string("gif: ") + (s ? s : "decode error");
}

struct GifCloser {
  // Lets the early returns in the GIF functions close the decoder. The close status is dropped, as
  // nothing depends on it after reading.
  void operator()(GifFileType* g) const {
    int err = 0;
    DGifCloseFile(g, &err);
  }
};
using GifPtr = std::unique_ptr<GifFileType, GifCloser>;

// src must outlive the returned GifPtr, because giflib keeps the pointer and GifRead goes through
// it. DGifOpen has already read the header and the logical screen size when this succeeds.
base::Result<GifPtr> OpenGif(GifSource* src) {
  int err = 0;
  GifFileType* g = DGifOpen(src, GifRead, &err);
  if (g == nullptr) return base::Unexpected(GifErrorText(err));
  return GifPtr(g);
}

// The first frame, placed on the logical screen; the rest of the screen is
// transparent.
base::Result<Image> DecodeGif(std::string_view data) {
  GifSource src;
  src.data = reinterpret_cast<const uint8_t*>(data.data());
  src.size = data.size();
  auto opened = OpenGif(&src);
  if (!opened) return base::Unexpected(opened.error());
  GifFileType* g = opened->get();
  // Set by a graphics control extension seen before the image; if there are several, the last
  // valid one counts.
  int transparent = NO_TRANSPARENT_COLOR;
  while (true) {
    GifRecordType type;
    if (DGifGetRecordType(g, &type) == GIF_ERROR) {
      return base::Unexpected(GifErrorText(g->Error));
    }
    if (type == TERMINATE_RECORD_TYPE) {
      return base::Unexpected("gif: no image in the data");
    }
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(g, &code, &ext) == GIF_ERROR) {
        return base::Unexpected(GifErrorText(g->Error));
      }
      // ext[0] is the block's length and the data starts at ext + 1. A control block needs four
      // bytes.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr && ext[0] >= 4) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) {
          transparent = gcb.TransparentColor;
        }
      }
      // The remaining sub-blocks must be consumed until giflib gives null, or the next record type
      // would be read from the middle of the extension.
      while (ext != nullptr) {
        if (DGifGetExtensionNext(g, &ext) == GIF_ERROR) {
          return base::Unexpected(GifErrorText(g->Error));
        }
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(g) == GIF_ERROR) {
      return base::Unexpected(GifErrorText(g->Error));
    }
    const GifImageDesc& d = g->Image;
    // A frame's own colour table takes precedence over the one shared by the whole GIF.
    const ColorMapObject* cmap = d.ColorMap ? d.ColorMap : g->SColorMap;
    if (cmap == nullptr || cmap->ColorCount <= 0) {
      return base::Unexpected("gif: no colour table for the first frame");
    }
    if (d.Width <= 0 || d.Height <= 0 || d.Left < 0 || d.Top < 0) {
      return base::Unexpected("gif: invalid frame bounds");
    }
    // An empty logical screen takes the frame's extent.
    const int sw = g->SWidth > 0 ? g->SWidth : d.Left + d.Width;
    const int sh = g->SHeight > 0 ? g->SHeight : d.Top + d.Height;
    if (auto e = CheckPixelCount("gif", sw, sh)) return base::Unexpected(*e);
    // The frame's visible part (the rest is decoded and dropped).
    const int vw = std::max(0, std::min(d.Width, sw - d.Left));
    const int vh = std::max(0, std::min(d.Height, sh - d.Top));
    std::vector<uint8_t> frame(size_t(vw) * size_t(vh));
    // Holds the full frame width, not vw, because giflib writes d.Width pixels per line.
    std::vector<GifPixelType> line(static_cast<size_t>(d.Width));
    int max_index = 0;
    // Rows below the screen are still decoded, since the compressed pixels form one continuous
    // stream. max_index covers the visible pixels, the ones that end up in frame.
    auto read_row = [&](int y) -> bool {
      if (DGifGetLine(g, line.data(), d.Width) == GIF_ERROR) return false;
      if (y < vh) {
        for (int x = 0; x < vw; ++x) {
          frame[size_t(y) * vw + x] = line[x];
          max_index = std::max<int>(max_index, line[x]);
        }
      }
      return true;
    };
    bool ok = true;
    if (d.Interlace) {
      // Interlaced rows arrive in four passes. For a height of 10 the order is 0, 8, then 4, then
      // 2, 6, then 1, 3, 5, 7, 9.
      static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4 && ok; ++pass) {
        for (int y = kStart[pass]; y < d.Height && ok; y += kStep[pass]) {
          ok = read_row(y);
        }
      }
    } else {
      for (int y = 0; y < d.Height && ok; ++y) ok = read_row(y);
    }
    if (!ok) return base::Unexpected(GifErrorText(g->Error));

    std::vector<std::array<uint8_t, 4>> palette;
    for (int i = 0; i < cmap->ColorCount; ++i) {
      const GifColorType& c = cmap->Colors[i];
      palette.push_back({c.Red, c.Green, c.Blue, 255});
    }
    // Indices past the table show as opaque black.
    while (static_cast<int>(palette.size()) <= max_index) {
      palette.push_back({0, 0, 0, 255});
    }
    // An index outside the palette is used by no visible pixel, so it is treated as no
    // transparency at all.
    if (transparent >= 0 && transparent < static_cast<int>(palette.size())) {
      palette[static_cast<size_t>(transparent)] = {0, 0, 0, 0};
    } else {
      transparent = NO_TRANSPARENT_COLOR;
    }
    const bool covers = d.Left == 0 && d.Top == 0 && vw == sw && vh == sh;
    int fill = transparent;
    // The uncovered part of the screen needs a transparent entry. If the GIF names none, a free
    // slot is taken: 16 colours get entry 16 as fill. A palette of 256 has no slot left that a
    // one-byte index could reach.
    if (!covers && fill < 0 && palette.size() < 256) {
      fill = static_cast<int>(palette.size());
      palette.push_back({0, 0, 0, 0});
    }
    Image img;
    img.width = sw;
    img.height = sh;
    if (covers || fill >= 0) {
      img.model = PixelModel::kPalette;
      // fill is negative here just when the frame covers the screen; the 0 used then is
      // overwritten by the copy below.
      img.pix.assign(size_t(sw) * size_t(sh),
                     static_cast<uint8_t>(std::max(fill, 0)));
      // A frame clipped to nothing (vw or vh 0) has no rows to copy.
      for (int y = 0; y < vh && vw > 0; ++y) {
        std::memcpy(&img.pix[size_t(d.Top + y) * sw + d.Left],
                    &frame[size_t(y) * vw], size_t(vw));
      }
      img.palette = std::move(palette);
    } else {
      // A full table and no transparent entry: spell the colours out.
      img.model = PixelModel::kRGBA;
      // Zero bytes are transparent black, the right value wherever the frame does not reach.
      img.pix.assign(size_t(sw) * size_t(sh) * 4, 0);
      for (int y = 0; y < vh; ++y) {
        for (int x = 0; x < vw; ++x) {
          const auto& c = palette[frame[size_t(y) * vw + x]];
          std::memcpy(&img.pix[(size_t(d.Top + y) * sw + d.Left + x) * 4],
                      c.data(), 4);
        }
      }
    }
    return img;
  }
}

base::Result<DecodeConfig> GifConfig(GifSource* src) {
  auto opened = OpenGif(src);
  if (!opened) return base::Unexpected(opened.error());
  DecodeConfig c;
  // The logical screen size is known as soon as the GIF is open, so no record has to be read.
  c.width = (*opened)->SWidth;
  c.height = (*opened)->SHeight;
  c.model = PixelModel::kPalette;
  c.format = "gif";
  return c;
}

base::Error UnknownFormat() { return base::Error("image: unknown format"); }

// ---- resampling ----

// Mitchell–Netravali cubic with B = C = 1/3.
double Mitchell(double x) {
  // The weight is 8/9 at distance 0 and 1/18 at distance 1, and the two pieces meet there. Beyond
  // 1 it dips below zero, which sharpens edges but lets sums leave 0 to 255, so Resample clamps.
  constexpr double B = 1.0 / 3, C = 1.0 / 3;
  x = std::fabs(x);
  if (x < 1) {
    return ((12 - 9 * B - 6 * C) * x * x * x + (-18 + 12 * B + 6 * C) * x * x +
            (6 - 2 * B)) /
           6;
  }
  if (x < 2) {
    return ((-B - 6 * C) * x * x * x + (6 * B + 30 * C) * x * x +
            (-12 * B - 48 * C) * x + (8 * B + 24 * C)) /
           6;
  }
  return 0;
}

// For each output position: the first source index and the normalised
// weights of the taps from there.
struct Taps {
  // The same count for each output position, so the weights of position i start at i * taps.
  int taps = 0;
  // May be negative or reach past the last source pixel near the borders; Resample clamps the
  // resulting index.
  std::vector<int> start;
  std::vector<float> weights;  // taps per output position
};

// When shrinking, the kernel is widened by the scale so that no source pixel is skipped. From 8 to
// 4 pixels, scale and stretch are 2, radius is 4 and taps is 9. When enlarging, stretch stays 1
// and taps is 5.
Taps MakeTaps(int src, int dst) {
  Taps t;
  const double scale = static_cast<double>(src) / dst;
  const double stretch = std::max(1.0, scale);
  const double radius = 2 * stretch;
  t.taps = static_cast<int>(std::ceil(2 * radius)) + 1;
  t.start.resize(static_cast<size_t>(dst));
  t.weights.assign(static_cast<size_t>(dst) * t.taps, 0.f);
  for (int i = 0; i < dst; ++i) {
    // Maps pixel centres, not left edges. From 8 to 4, output 0 has its centre at 0.5, between
    // source pixels 0 and 1, and its taps start at -3.
    const double center = (i + 0.5) * scale - 0.5;
    const int first = static_cast<int>(std::floor(center - radius)) + 1;
    t.start[i] = first;
    double sum = 0;
    std::vector<double> w(static_cast<size_t>(t.taps));
    for (int k = 0; k < t.taps; ++k) {
      w[k] = Mitchell((first + k - center) / stretch);
      sum += w[k];
    }
    // Dividing by the sum makes the weights add up to 1, so a flat area keeps its brightness.
    for (int k = 0; k < t.taps; ++k) {
      t.weights[size_t(i) * t.taps + k] =
          static_cast<float>(sum != 0 ? w[k] / sum : 0);
    }
  }
  return t;
}

// Runs fn(begin, end) over [0, n), on two threads when the work is large.
template <typename Fn>
void SplitRows(int n, double work, Fn fn) {
  // hardware_concurrency may return 0 when the count is unknown.
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  if (work < 4e6 || n < 2 || hw < 2) {
    fn(0, n);
    return;
  }
  const int mid = n / 2;
  std::thread other;
  try {
    // fn runs on both halves at once, so it may write only to data belonging to its own rows.
    // Capturing by reference works because join comes before the return.
    other = std::thread([&] { fn(mid, n); });
  } catch (const std::system_error&) {
    fn(0, n);  // no second thread to be had: do it all here
    return;
  }
  fn(0, mid);
  other.join();
}

// False for kPalette, whose alpha sits in the entries; Resample asks after the palette has been
// expanded.
bool HasAlpha(PixelModel m) {
  return m == PixelModel::kGrayAlpha || m == PixelModel::kRGBA;
}

// Guards the pixel arithmetic in Resample and RunPngWrite: the buffer must match the dimensions
// exactly and a palette must fit one-byte indices. The indices themselves are not checked here;
// ExpandPalette and PNGImageToBytes deal with those.
bool Valid(const Image& im) {
  if (im.width <= 0 || im.height <= 0) return false;
  const uint64_t need =
      uint64_t(im.width) * uint64_t(im.height) * uint64_t(im.Channels());
  if (im.pix.size() != need) return false;
  if (im.model == PixelModel::kPalette) {
    if (im.palette.empty() || im.palette.size() > 256) return false;
  }
  return true;
}

// Palette images as RGB or RGBA (RGBA only when an entry is not opaque).
Image ExpandPalette(const Image& src) {
  bool alpha = false;
  for (const auto& e : src.palette) alpha |= e[3] != 255;
  Image out;
  out.width = src.width;
  out.height = src.height;
  out.model = alpha ? PixelModel::kRGBA : PixelModel::kRGB;
  const size_t c = alpha ? 4 : 3;
  out.pix.resize(src.pix.size() * c);
  static constexpr std::array<uint8_t, 4> kBlack = {0, 0, 0, 255};
  for (size_t i = 0; i < src.pix.size(); ++i) {
    // An index past the table becomes opaque black, as in DecodeGif.
    const auto& e =
        src.pix[i] < src.palette.size() ? src.palette[src.pix[i]] : kBlack;
    std::memcpy(&out.pix[i * c], e.data(), c);
  }
  return out;
}

}  // namespace

// Counts bytes per pixel, so a palette image has 1, its index.
int ChannelsOf(PixelModel model) {
  switch (model) {
    case PixelModel::kGray:
      return 1;
    case PixelModel::kGrayAlpha:
      return 2;
    case PixelModel::kPalette:
      return 1;
    case PixelModel::kRGB:
      return 3;
    case PixelModel::kRGBA:
      return 4;
  }
  return 0;
}

int Image::Channels() const { return ChannelsOf(model); }

// Looks at the leading bytes and never at a file name. "bmp" is recognised but has no decoder
// here, so the decode functions answer it with UnknownFormat. Data too short for a test simply
// does not match it.
std::string DetectBytesFormat(std::string_view data) {
  if (data.size() >= 2) {
    if (data.substr(0, 2) == "\xFF\xD8") return "jpg";
    if (data.substr(0, 2) == "BM") return "bmp";
  }
  if (data.size() >= 4) {
    if (data.substr(0, 4) == "\x89PNG") return "png";
    if (data.substr(0, 4) == "GIF8") return "gif";
  }
  return "";
}

base::Result<std::string> DetectFileFormat(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    base::Error err = FileError("open", path, errno);
    base::log::Warn("!!!DetectFileFormat " + err.text());
    return base::Unexpected(err);
  }
  char head[4];
  ssize_t n;
  do {
    n = ::pread(fd, head, sizeof head, 0);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  // Fewer than four bytes, or a failed read, counts as no recognised format and not as an error.
  if (n < 4) return std::string();
  return DetectBytesFormat(std::string_view(head, 4));
}

base::Result<Image> DecodeImageBytes(std::string_view data) {
  const std::string f = DetectBytesFormat(data);
  // Catches what TryResize does not cover, such as the row and frame vectors of DecodeGif.
  try {
    if (f == "jpg") return DecodeJpeg(data);
    if (f == "png") return DecodePng(data);
    if (f == "gif") return DecodeGif(data);
  } catch (const std::bad_alloc&) {
    return base::Unexpected("image: out of memory decoding " + f);
  }
  return base::Unexpected(UnknownFormat());
}

base::Result<Image> openImage(const std::string& path) {
  auto data = ReadWholeFile(path);
  if (!data) return base::Unexpected(data.error());
  return DecodeImageBytes(*data);
}

// The header modes return before CheckPixelCount, so a config may describe a picture that
// DecodeImageBytes would refuse as too large.
base::Result<DecodeConfig> readDecodeConfigBytes(std::string_view data) {
  const std::string f = DetectBytesFormat(data);
  DecodeConfig c;
  std::string error;
  if (f == "jpg") {
    if (!RunJpeg(reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                 nullptr, JpegMode::kHeader, nullptr, &c, &error)) {
      return base::Unexpected(error);
    }
    return c;
  }
  if (f == "png") {
    PngIo io;
    io.data = reinterpret_cast<const uint8_t*>(data.data());
    io.size = data.size();
    if (!RunPngRead(&io, true, nullptr, &c, nullptr, &error)) {
      return base::Unexpected(error);
    }
    return c;
  }
  if (f == "gif") {
    GifSource src;
    src.data = reinterpret_cast<const uint8_t*>(data.data());
    src.size = data.size();
    return GifConfig(&src);
  }
  return base::Unexpected(UnknownFormat());
}

base::Result<DecodeConfig> readDecodeConfig(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return base::Unexpected(FileError("open", path, errno));
  // Closes the stream on each return below; the decoders borrow it.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(f, std::fclose);
  char head[4];
  const size_t n = std::fread(head, 1, sizeof head, f);
  const std::string format = DetectBytesFormat(std::string_view(head, n));
  // The decoders check the signature themselves, so the bytes read for detection have to be read
  // again.
  if (std::fseek(f, 0, SEEK_SET) != 0) {
    return base::Unexpected(FileError("seek", path, errno));
  }
  DecodeConfig c;
  std::string error;
  if (format == "jpg") {
    if (!RunJpeg(nullptr, 0, f, JpegMode::kHeader, nullptr, &c, &error)) {
      return base::Unexpected(error);
    }
    return c;
  }
  if (format == "png") {
    PngIo io;
    io.file = f;
    if (!RunPngRead(&io, true, nullptr, &c, nullptr, &error)) {
      return base::Unexpected(error);
    }
    return c;
  }
  if (format == "gif") {
    GifSource src;
    src.file = f;
    return GifConfig(&src);
  }
  return base::Unexpected(UnknownFormat());
}

// Decodes the whole picture, so it costs more than readDecodeConfig and fails on damaged pixels
// even when the header is readable.
base::Result<Dimensions> GetDimensions(const std::string& path) {
  auto img = openImage(path);
  if (!img) return base::Unexpected(img.error());
  return Dimensions{img->width, img->height};
}

namespace {

// An empty Image means an invalid source or a target above kMaxPixels. A side that is 0 or
// negative is derived from the other to keep the proportions; if both are, the source is returned
// as it is.
Image Resample(const Image& src_in, int width, int height) {
  if (!Valid(src_in)) return Image{};
  if (width < 0) width = 0;
  if (height < 0) height = 0;
  if (width == 0 && height == 0) return src_in;
  if (width == 0) {
    const double scale_y = static_cast<double>(src_in.height) / height;
    // A 400x300 source with height 100 has scale_y 3, so the width is 0.7 + 133.33, cut to 134.
    // Adding 0.7 rounds up from a fraction of about 0.3, and max keeps very thin pictures at one
    // pixel.
    width = std::max(1, static_cast<int>(0.7 + src_in.width / scale_y));
  } else if (height == 0) {
    const double scale_x = static_cast<double>(src_in.width) / width;
    height = std::max(1, static_cast<int>(0.7 + src_in.height / scale_x));
  }
  // Returned before the palette is expanded, so an image that keeps its size also keeps its model.
  if (width == src_in.width && height == src_in.height) return src_in;
  // Widened to 64 bits first, since the product of two ints could overflow.
  if (int64_t{width} * height > kMaxPixels) return Image{};

  Image expanded;
  const Image* srcp = &src_in;
  // Indices cannot be averaged, only the colours they stand for, so the result of a real resize is
  // RGB or RGBA.
  if (src_in.model == PixelModel::kPalette) {
    expanded = ExpandPalette(src_in);
    srcp = &expanded;
  }
  const Image& src = *srcp;
  const int c = src.Channels();
  const bool alpha = HasAlpha(src.model);
  const int sw = src.width, sh = src.height;

  // Horizontal pass into floats (colour premultiplied by alpha), then the
  // vertical pass into bytes.
  const Taps tx = MakeTaps(sw, width), ty = MakeTaps(sh, height);
  // Already has the target width but still the source height; the vertical pass reduces or extends
  // the rows.
  std::vector<float> mid(size_t(sh) * width * c);
  // The two threads write different rows of mid and have their own acc, so no lock is needed.
  SplitRows(sh, double(sh) * width * tx.taps * c, [&](int y0, int y1) {
    std::vector<float> acc(static_cast<size_t>(c));
    for (int y = y0; y < y1; ++y) {
      const uint8_t* row = &src.pix[size_t(y) * sw * c];
      float* out = &mid[size_t(y) * width * c];
      for (int x = 0; x < width; ++x) {
        std::fill(acc.begin(), acc.end(), 0.f);
        const float* w = &tx.weights[size_t(x) * tx.taps];
        for (int k = 0; k < tx.taps; ++k) {
          // Taps outside the picture repeat the border pixel: with a start of -3, the first three
          // taps read column 0.
          const int sx = std::clamp(tx.start[x] + k, 0, sw - 1);
          const uint8_t* p = row + size_t(sx) * c;
          // Weighting colour by alpha keeps the hidden colour of transparent pixels from bleeding
          // into their neighbours. The alpha channel itself is summed unscaled, from 0 to 255.
          const float a = alpha ? p[c - 1] / 255.f : 1.f;
          for (int ch = 0; ch < c; ++ch) {
            const float v = (alpha && ch < c - 1) ? p[ch] * a : p[ch];
            acc[ch] += w[k] * v;
          }
        }
        std::copy(acc.begin(), acc.end(), out + size_t(x) * c);
      }
    }
  });
  Image dst;
  dst.width = width;
  dst.height = height;
  dst.model = src.model;
  dst.pix.resize(size_t(width) * height * c);
  // Starts after the first SplitRows has joined, because an output row may need rows of mid from
  // both halves.
  SplitRows(height, double(height) * width * ty.taps * c, [&](int y0, int y1) {
    // Sums a whole output row at a time, so mid is read along its rows.
    std::vector<float> acc(size_t(width) * c);
    for (int y = y0; y < y1; ++y) {
      std::fill(acc.begin(), acc.end(), 0.f);
      const float* w = &ty.weights[size_t(y) * ty.taps];
      for (int k = 0; k < ty.taps; ++k) {
        const int sy = std::clamp(ty.start[y] + k, 0, sh - 1);
        const float* row = &mid[size_t(sy) * width * c];
        const float wk = w[k];
        for (size_t i = 0; i < acc.size(); ++i) acc[i] += wk * row[i];
      }
      uint8_t* out = &dst.pix[size_t(y) * width * c];
      for (int x = 0; x < width; ++x) {
        float* px = &acc[size_t(x) * c];
        if (alpha) {
          // Undoes the premultiplication. Colour 200 at alpha 128 was summed as about 100.4, and
          // 100.4 * 255 / 128 gives 200 again. With alpha 0 there is no colour to recover, so it
          // becomes 0 without a division.
          const float a = std::clamp(px[c - 1], 0.f, 255.f);
          for (int ch = 0; ch < c - 1; ++ch) {
            px[ch] = a > 0 ? px[ch] * 255.f / a : 0.f;
          }
          px[c - 1] = a;
        }
        for (int ch = 0; ch < c; ++ch) {
          // Clamped before rounding, because the kernel's negative weights can push a value below
          // 0 or above 255 next to a sharp edge.
          out[size_t(x) * c + ch] =
              static_cast<uint8_t>(std::lround(std::clamp(px[ch], 0.f, 255.f)));
        }
      }
    }
  });
  return dst;
}

}  // namespace

// Running out of memory gives the same empty Image as an impossible size; ResizePNG recognises it
// by width 0.
Image ResampleMitchell(const Image& src, int width, int height) {
  try {
    return Resample(src, width, height);
  } catch (const std::bad_alloc&) {
    return Image{};
  }
}

base::Result<Image> ResizePNG(const std::string& input,
                              const std::string& output, int width,
                              int height) {
  auto img = openImage(input);
  if (!img) return base::Unexpected(img.error());
  Image out = ResampleMitchell(*img, width, height);
  if (out.width == 0) {
    return base::Unexpected("resize: target size " + std::to_string(width) +
                            "x" + std::to_string(height) + " not possible");
  }
  // Without an output path the resized image is returned and nothing is written.
  if (output.empty()) return out;
  // Encoded before the output is opened, since O_TRUNC empties an existing file and a failed
  // encode should leave it as it was.
  auto bytes = PNGImageToBytes(out);
  if (!bytes) return base::Unexpected(bytes.error());
  const int fd =
      ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::Unexpected(FileError("open", output, errno));
  size_t done = 0;
  while (done < bytes->size()) {
    // write may take fewer bytes than offered, so done tracks the position for the next call.
    const ssize_t n = ::write(fd, bytes->data() + done, bytes->size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return base::Unexpected(FileError("write", output, err));
    }
    done += static_cast<size_t>(n);
  }
  // Some write errors are reported at close, so its result decides success too.
  if (::close(fd) != 0) {
    return base::Unexpected(FileError("close", output, errno));
  }
  return out;
}

namespace {

void PngWrite(png_structp png, png_bytep data, size_t n) {
  auto* io = static_cast<PngIo*>(png_get_io_ptr(png));
  bool ok = true;
  try {
    io->out->append(reinterpret_cast<const char*>(data), n);
  } catch (const std::exception&) {
    ok = false;
  }
  // Raised after the handler has ended, because png_error leaves by longjmp and must not jump out
  // of a catch block.
  if (!ok) png_error(png, "out of memory");
}

// Nothing is buffered between libpng and the string, so there is nothing to flush.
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
  // Jumps from PngError, including those PngWrite raises, land here; the create calls above signal
  // failure by null.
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
  // The depth is 8 for each model, matching the one byte per sample in image.pix. Small palettes
  // are therefore written with 8-bit indices as well.
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width),
               static_cast<png_uint_32>(image.height), 8, color_type,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (image.model == PixelModel::kPalette) {
    // 256 entries are enough because PNGImageToBytes has checked the image with Valid, which
    // limits the palette to that size.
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
      // For alphas 255, 0, 255 the last translucent entry is 1, so two values are written. Readers
      // take the missing ones as opaque, as RunPngRead does.
      png_set_tRNS(png, info, trns, last_translucent + 1, nullptr);
    }
  }
  png_write_info(png, info);
  const size_t stride = size_t(image.width) * image.Channels();
  if (!TryResize(*rows, static_cast<size_t>(image.height))) {
    png_error(png, "out of memory");
  }
  // libpng's row type is not const, but writing only reads the rows, so the cast leaves the
  // caller's image unchanged.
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
  if (!Valid(image)) {
    return base::Unexpected("png: invalid image (" +
                            std::to_string(image.width) + "x" +
                            std::to_string(image.height) + ", " +
                            std::to_string(image.pix.size()) + " bytes)");
  }
  if (image.model == PixelModel::kPalette) {
    // Refuses the same images that RunPngRead refuses, so what is written here can be decoded
    // again.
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

}  // namespace img
