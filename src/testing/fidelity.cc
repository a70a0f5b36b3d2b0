/*
 * Decodes JPEG, PNG and GIF bytes into RGBA rasters with their metadata, reads WebP structure
 * without its pixels, and scores how alike two rasters are. ReadImage picks a reader by the
 * leading bytes, and each reader fills an ImageInfo or returns an error text. For animated WebP,
 * the frame placements gathered by ReadWebp let ComposeWebpFrames merge separately decoded
 * pictures into full canvases. Orient and ResizeTo can bring rasters to a common shape before
 * SsimOfParts, which refuses unequal sizes. libjpeg and libpng report errors by longjmp, so
 * whatever owns memory during their calls lives in a state struct made before setjmp.
 */
#include "testing/fidelity.h"

#include <gif_lib.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

namespace fidelity {
namespace {

// Does no bounds check: callers make sure that at + 4 bytes exist. The cast to uint8_t comes
// before widening because a signed char 0xFF would otherwise become 0xFFFFFFFF.
uint32_t Be32(std::string_view b, size_t at) {
  return (uint32_t{static_cast<uint8_t>(b[at])} << 24) |
         (uint32_t{static_cast<uint8_t>(b[at + 1])} << 16) |
         (uint32_t{static_cast<uint8_t>(b[at + 2])} << 8) |
         uint32_t{static_cast<uint8_t>(b[at + 3])};
}

uint32_t Le32(std::string_view b, size_t at) {
  return uint32_t{static_cast<uint8_t>(b[at])} |
         (uint32_t{static_cast<uint8_t>(b[at + 1])} << 8) |
         (uint32_t{static_cast<uint8_t>(b[at + 2])} << 16) |
         (uint32_t{static_cast<uint8_t>(b[at + 3])} << 24);
}

uint32_t Le24(std::string_view b, size_t at) {
  return uint32_t{static_cast<uint8_t>(b[at])} |
         (uint32_t{static_cast<uint8_t>(b[at + 1])} << 8) |
         (uint32_t{static_cast<uint8_t>(b[at + 2])} << 16);
}

// Orientations 5 to 8 involve a quarter turn, so a 4000x3000 image with orientation 6 is shown as
// 3000x4000. Other values, 0 included, keep the stored sides.
void SetOriented(ImageInfo& info) {
  const bool swap = info.orientation >= 5 && info.orientation <= 8;
  info.orientedWidth = swap ? info.height : info.width;
  info.orientedHeight = swap ? info.width : info.height;
}

// Starts at byte 3, the first alpha, and stops at the first value below 255.
bool AnyTransparent(const Raster& r) {
  for (size_t i = 3; i < r.rgba.size(); i += 4) {
    if (r.rgba[i] != 255) return true;
  }
  return false;
}

// ---- JPEG ----

struct JpegError {
  // Must stay the first member: JpegErrorExit casts the library's pointer to this field back to
  // the whole JpegError.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
};

// Replaces libjpeg's default handler, which ends the process. It must not return to the library,
// so it keeps the message and jumps back into DecodeJpeg.
void JpegErrorExit(j_common_ptr c) {
  auto* e = reinterpret_cast<JpegError*>(c->err);
  (*c->err->format_message)(c, e->text);
  std::longjmp(e->jump, 1);
}

// Drops warnings and traces, so damage that libjpeg can recover from still counts as a successful
// decode.
void JpegQuiet(j_common_ptr, int) {}

// Everything that outlives a longjmp is made before setjmp.
struct JpegState {
  jpeg_decompress_struct d{};
  JpegError err{};
  ImageInfo info;
  // Profile pieces by sequence number. The map's ascending order lets ReadJpeg join them correctly
  // even if the markers came out of order.
  std::map<int, std::string> iccParts;
  std::vector<uint8_t> row;
  Raster raster;
};

// Returns false with the message in s.err.text when libjpeg fails. On either result the caller
// still has to destroy s.d.
bool DecodeJpeg(std::string_view bytes, JpegState& s) {
  // jpeg_std_error fills in every default handler, so the two replacements must follow it, and all
  // of this must precede jpeg_create_decompress, which already reports errors through it.
  s.d.err = jpeg_std_error(&s.err.mgr);
  s.err.mgr.error_exit = JpegErrorExit;
  s.err.mgr.emit_message = JpegQuiet;
  if (setjmp(s.err.jump)) return false;
  jpeg_create_decompress(&s.d);
  jpeg_mem_src(&s.d, reinterpret_cast<const unsigned char*>(bytes.data()),
               static_cast<unsigned long>(bytes.size()));
  // APP1 carries Exif and APP2 the colour profile. Saving has to be requested before
  // jpeg_read_header, which otherwise skips these markers; 0xFFFF covers the longest one.
  jpeg_save_markers(&s.d, JPEG_APP0 + 1, 0xFFFF);
  jpeg_save_markers(&s.d, JPEG_APP0 + 2, 0xFFFF);
  jpeg_read_header(&s.d, TRUE);
  // The lengths are given because the literals contain NULs, at which a plain conversion would
  // stop.
  static constexpr std::string_view kExif("Exif\0\0", 6);
  static constexpr std::string_view kIcc("ICC_PROFILE\0", 12);
  bool exifSeen = false;
  for (jpeg_saved_marker_ptr m = s.d.marker_list; m; m = m->next) {
    std::string_view data(reinterpret_cast<const char*>(m->data),
                          m->data_length);
    // APP1 is also used for other data such as XMP, hence the prefix test. The first Exif block
    // decides.
    if (m->marker == JPEG_APP0 + 1 && !exifSeen && data.starts_with(kExif)) {
      exifSeen = true;
      s.info.orientation = ExifOrientation(data);
    } else if (m->marker == JPEG_APP0 + 2 && data.starts_with(kIcc) &&
               data.size() >= 14) {
      // Byte 12 is the piece's number, byte 13 the number of pieces, and the profile data starts
      // at 14. A repeated number replaces the earlier piece.
      s.iccParts[static_cast<uint8_t>(data[12])] = std::string(data.substr(14));
    }
  }
  // libjpeg does not convert CMYK to RGB. It can turn YCCK into CMYK, and the row loop below does
  // the rest.
  const bool cmyk =
      s.d.jpeg_color_space == JCS_CMYK || s.d.jpeg_color_space == JCS_YCCK;
  s.d.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  jpeg_start_decompress(&s.d);
  Raster& r = s.raster;
  r.width = static_cast<int>(s.d.output_width);
  r.height = static_cast<int>(s.d.output_height);
  r.rgba.resize(size_t(r.width) * r.height * 4);
  s.row.resize(size_t(r.width) * s.d.output_components);
  while (s.d.output_scanline < s.d.output_height) {
    JSAMPROW rows[1] = {s.row.data()};
    // Taken before the read, because jpeg_read_scanlines advances output_scanline.
    const size_t y = s.d.output_scanline;
    jpeg_read_scanlines(&s.d, rows, 1);
    uint8_t* out = &r.rgba[y * r.width * 4];
    for (int x = 0; x < r.width; ++x) {
      const uint8_t* in = &s.row[size_t(x) * s.d.output_components];
      // In inverted CMYK 255 means no ink, so each colour is scaled by K: 200 with K 128 gives 200
      // * 128 / 255 = 100.
      if (cmyk) {
        // Adobe's inverted CMYK, as most CMYK JPEGs are written.
        for (int c = 0; c < 3; ++c) out[c] = uint8_t(in[c] * in[3] / 255);
      } else {
        out[0] = in[0], out[1] = in[1], out[2] = in[2];
      }
      out[3] = 255;
      out += 4;
    }
  }
  jpeg_finish_decompress(&s.d);
  s.info.width = r.width;
  s.info.height = r.height;
  return true;
}

// The single jpeg_destroy_decompress serves both outcomes, since DecodeJpeg comes back here after
// an error jump too.
base::Result<ImageInfo> ReadJpeg(std::string_view bytes) {
  auto s = std::make_unique<JpegState>();
  const bool ok = DecodeJpeg(bytes, *s);
  jpeg_destroy_decompress(&s->d);
  if (!ok) return base::Unexpected("JPEG: " + std::string(s->err.text));
  ImageInfo info = std::move(s->info);
  info.pixels.push_back(std::move(s->raster));
  info.format = "jpg";
  info.frames = 1;
  for (auto& [seq, part] : s->iccParts) info.icc += part;
  SetOriented(info);
  return info;
}

// ---- PNG ----

struct PngState {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::string_view bytes;
  // Reading starts behind the 8 signature bytes, which ReadImage has matched; png_set_sig_bytes
  // tells libpng the same.
  size_t at = 8;
  std::string error;
  ImageInfo out;
  // Together with rows, a member and not a local of DecodePng, so that an error jump cannot skip
  // its destructor.
  std::vector<uint8_t> pixels;
  std::vector<png_bytep> rows;
};

// libpng requires that an error handler does not return; the text is copied first so that ReadPng
// can report it.
void PngError(png_structp png, png_const_charp text) {
  auto* s = static_cast<PngState*>(png_get_error_ptr(png));
  s->error = text;
  png_longjmp(png, 1);
}

void PngWarning(png_structp, png_const_charp) {}

// Delivers all n bytes or fails, as png_error does not return. The test subtracts because at never
// passes the end, whereas adding n could overflow.
void PngRead(png_structp png, png_bytep data, size_t n) {
  auto* s = static_cast<PngState*>(png_get_io_ptr(png));
  if (s->bytes.size() - s->at < n) png_error(png, "truncated data");
  std::memcpy(data, s->bytes.data() + s->at, n);
  s->at += n;
}

// Needs s.png and s.info already created. Any libpng error, also one raised in PngRead, resumes at
// the setjmp and yields false.
bool DecodePng(PngState& s) {
  if (setjmp(png_jmpbuf(s.png))) return false;
  png_set_read_fn(s.png, &s, PngRead);
  png_set_sig_bytes(s.png, 8);
  png_read_info(s.png, s.info);
#ifdef PNG_eXIf_SUPPORTED
  png_bytep exif = nullptr;
  png_uint_32 exifLen = 0;
  // The eXIf chunk holds the bare TIFF block without the "Exif" prefix, a form that
  // ExifOrientation accepts as well.
  if (png_get_eXIf_1(s.png, s.info, &exifLen, &exif)) {
    s.out.orientation = ExifOrientation(
        std::string_view(reinterpret_cast<const char*>(exif), exifLen));
  }
#endif
  const int colorType = png_get_color_type(s.png, s.info);
  // Asked before the transforms are set up, as the filler below would make an opaque image look
  // like RGBA. tRNS counts because png_set_expand turns it into an alpha channel.
  const bool alpha = (colorType & PNG_COLOR_MASK_ALPHA) != 0 ||
                     png_get_valid(s.png, s.info, PNG_INFO_tRNS);
  // These steps bring every colour type to 8-bit RGBA: palettes, small grey depths and tRNS are
  // expanded, 16-bit samples cut to 8, grey tripled, and missing alpha filled with 255. They take
  // effect through png_read_update_info, so they must come before it.
  png_set_expand(s.png);
  png_set_strip_16(s.png);
  png_set_gray_to_rgb(s.png);
  if (!alpha) png_set_filler(s.png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(s.png);
  png_read_update_info(s.png, s.info);
  // The buffer below allows exactly 4 bytes a pixel, so any other layout must stop here.
  if (png_get_channels(s.png, s.info) != 4) png_error(s.png, "not RGBA");
  const int w = static_cast<int>(png_get_image_width(s.png, s.info));
  const int h = static_cast<int>(png_get_image_height(s.png, s.info));
  s.pixels.resize(size_t(w) * h * 4);
  s.rows.resize(h);
  // The row pointers point into s.pixels, which must not be resized until png_read_image is done.
  for (int y = 0; y < h; ++y) s.rows[y] = &s.pixels[size_t(y) * w * 4];
  png_read_image(s.png, s.rows.data());
  // Reads the chunks after the image data, so a file cut off there fails as well.
  png_read_end(s.png, nullptr);
  s.out.width = w;
  s.out.height = h;
  // Made after the last libpng call, so no error jump can pass over its destructor.
  Raster r;
  r.width = w;
  r.height = h;
  r.hasAlpha = alpha;
  r.rgba = std::move(s.pixels);
  s.out.pixels.push_back(std::move(r));
  return true;
}

// The frame count of an animated PNG (its acTL chunk, before IDAT), else 1,
// and the colour profile of iCCP: read from the chunks, so that a profile
// libpng would refuse to hand over still counts.
struct PngChunks {
  int frames = 1;
  std::string icc;
  // The names of the colour chunks found, joined by commas in a fixed order.
  std::string colour;
};

// Walks the chunks up to the first IDAT. A chunk that claims more bytes than remain ends the walk,
// and what was found before it is kept.
PngChunks ScanPng(std::string_view b) {
  PngChunks c;
  std::set<std::string> seen;
  for (size_t at = 8; at + 12 <= b.size();) {
    const uint32_t len = Be32(b, at);
    // The loop condition guarantees 12 bytes for length, type and checksum, so the subtraction
    // cannot wrap.
    if (len > b.size() - at - 12) break;
    const std::string_view type = b.substr(at + 4, 4);
    const std::string_view data = b.substr(at + 8, len);
    if (type == "IDAT") break;
    for (std::string_view colour : {"sRGB", "gAMA", "cHRM", "iCCP"}) {
      if (type == colour) seen.insert(std::string(colour));
    }
    if (type == "acTL" && len >= 8) c.frames = static_cast<int>(Be32(data, 0));
    if (type == "iCCP") {
      // name, NUL, compression method, zlib stream
      const size_t nul = data.find('\0');
      // Ensures that the compression method byte after the NUL exists; the stream behind it may
      // still be empty.
      if (nul != std::string_view::npos && nul + 2 <= data.size()) {
        const std::string_view z = data.substr(nul + 2);
        z_stream s{};
        if (inflateInit(&s) == Z_OK) {
          s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data()));
          s.avail_in = static_cast<uInt>(z.size());
          char buf[16384];
          int rc = Z_OK;
          // Inflates in pieces of 16384 bytes. A truncated stream also ends the loop, because
          // inflate returns Z_BUF_ERROR once it can make no progress.
          while (rc == Z_OK) {
            s.next_out = reinterpret_cast<Bytef*>(buf);
            s.avail_out = sizeof buf;
            rc = inflate(&s, Z_NO_FLUSH);
            c.icc.append(buf, sizeof buf - s.avail_out);
          }
          inflateEnd(&s);
          // Only a stream that reached its end counts, so a partly inflated profile is dropped.
          if (rc != Z_STREAM_END) c.icc.clear();
        }
      }
    }
    at += 12 + size_t{len};
  }
  // Goes by this list and not by file order: gAMA followed by sRGB still gives "sRGB,gAMA".
  for (const char* colour : {"sRGB", "gAMA", "cHRM", "iCCP"}) {
    if (!seen.contains(colour)) continue;
    if (!c.colour.empty()) c.colour += ",";
    c.colour += colour;
  }
  return c;
}

// Goes over the bytes twice: libpng supplies the pixels, ScanPng the frame count and colour data.
// For an animated PNG frames can exceed 1 while pixels holds one picture.
base::Result<ImageInfo> ReadPng(std::string_view bytes) {
  auto s = std::make_unique<PngState>();
  s->bytes = bytes;
  s->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, s.get(), PngError,
                                  PngWarning);
  if (!s->png) return base::Unexpected("PNG: out of memory");
  s->info = png_create_info_struct(s->png);
  // If the info struct could not be made, decoding is skipped, and the destroy call below still
  // frees the read struct.
  const bool ok = s->info && DecodePng(*s);
  png_destroy_read_struct(&s->png, &s->info, nullptr);
  if (!ok) return base::Unexpected("PNG: " + s->error);
  ImageInfo info = std::move(s->out);
  info.format = "png";
  PngChunks chunks = ScanPng(bytes);
  info.frames = chunks.frames;
  info.icc = std::move(chunks.icc);
  info.colourChunks = std::move(chunks.colour);
  SetOriented(info);
  return info;
}

// ---- GIF ----

struct GifSource {
  std::string_view bytes;
  size_t at = 0;
};

// At the end of the data it returns fewer bytes than asked, which giflib treats as a read error.
int GifRead(GifFileType* gif, GifByteType* data, int n) {
  auto* s = static_cast<GifSource*>(gif->UserData);
  const size_t k = std::min(size_t(n), s->bytes.size() - s->at);
  std::memcpy(data, s->bytes.data() + s->at, k);
  s->at += k;
  return static_cast<int>(k);
}

base::Result<ImageInfo> ReadGif(std::string_view bytes) {
  GifSource src{bytes};
  int err = 0;
  GifFileType* gif = DGifOpen(&src, GifRead, &err);
  if (!gif) return base::Unexpected("GIF: " + std::string(GifErrorString(err)));
  // Closes the decoder on every return path. Being declared after src, it is destroyed first,
  // while the source is still alive.
  struct Closer {
    GifFileType* g;
    ~Closer() { DGifCloseFile(g, nullptr); }
  } closer{gif};
  // A failure is fatal only if no frame was found; a GIF cut off later is read with the frames it
  // has.
  if (DGifSlurp(gif) != GIF_OK && gif->ImageCount == 0) {
    return base::Unexpected("GIF: " + std::string(GifErrorString(gif->Error)));
  }
  ImageInfo info;
  info.format = "gif";
  info.width = gif->SWidth;
  info.height = gif->SHeight;
  info.frames = gif->ImageCount;
  SetOriented(info);
  // Frames are composed as viewers show them: the screen starts
  // transparent, each frame draws its opaque pixels over it, and its
  // disposal decides what the next one starts from.
  Raster canvas;
  canvas.width = gif->SWidth;
  canvas.height = gif->SHeight;
  canvas.rgba.assign(size_t(canvas.width) * canvas.height * 4, 0);
  for (int i = 0; i < gif->ImageCount; ++i) {
    const SavedImage& im = gif->SavedImages[i];
    GraphicsControlBlock gcb{};
    // Index 0 is a valid transparent colour, so "none" has to be set explicitly for frames without
    // a graphics control block.
    gcb.TransparentColor = NO_TRANSPARENT_COLOR;
    DGifSavedExtensionToGCB(gif, i, &gcb);
    // GIF delays are in hundredths of a second: a delay of 7 adds 70 ms.
    info.durationMs += int64_t{gcb.DelayTime} * 10;
    // The loop count spans two neighbouring blocks, the application name and a data block holding
    // 1, low byte, high byte. Bytes 0x2C and 0x01 mean 300. The first count found ends the search.
    for (int k = 0; k + 1 < im.ExtensionBlockCount && info.loops < 0; ++k) {
      const ExtensionBlock& app = im.ExtensionBlocks[k];
      const ExtensionBlock& sub = im.ExtensionBlocks[k + 1];
      if (app.Function == APPLICATION_EXT_FUNC_CODE && app.ByteCount == 11 &&
          std::memcmp(app.Bytes, "NETSCAPE2.0", 11) == 0 &&
          sub.Function == CONTINUE_EXT_FUNC_CODE && sub.ByteCount >= 3 &&
          sub.Bytes[0] == 1) {
        info.loops = sub.Bytes[1] | (sub.Bytes[2] << 8);
      }
    }
    // A frame's own colour map wins over the global one. With neither, its opaque pixels are drawn
    // black.
    const ColorMapObject* map =
        im.ImageDesc.ColorMap ? im.ImageDesc.ColorMap : gif->SColorMap;
    // Must be copied before drawing, since DISPOSE_PREVIOUS returns to this state.
    const Raster before = canvas;
    const GifImageDesc& d = im.ImageDesc;
    for (int y = 0; y < d.Height && im.RasterBits; ++y) {
      const int cy = d.Top + y;
      // Frames may reach beyond the screen; rows and columns outside it are skipped to keep the
      // canvas index in range.
      if (cy < 0 || cy >= canvas.height) continue;
      for (int x = 0; x < d.Width; ++x) {
        const int cx = d.Left + x;
        if (cx < 0 || cx >= canvas.width) continue;
        const int index = im.RasterBits[size_t(y) * d.Width + x];
        // Leaves whatever earlier frames put here visible.
        if (index == gcb.TransparentColor) continue;
        uint8_t* p = &canvas.rgba[(size_t(cy) * canvas.width + cx) * 4];
        if (map && index < map->ColorCount) {
          const GifColorType& c = map->Colors[index];
          p[0] = c.Red, p[1] = c.Green, p[2] = c.Blue;
        } else {
          p[0] = p[1] = p[2] = 0;
        }
        p[3] = 255;
      }
    }
    // Taken after drawing but before disposal, which affects only the following frame.
    Raster frame = canvas;
    frame.hasAlpha = AnyTransparent(frame);
    info.pixels.push_back(std::move(frame));
    // Clears the frame's rectangle, clipped to the screen, to transparent and not to the file's
    // background colour.
    if (gcb.DisposalMode == DISPOSE_BACKGROUND) {
      for (int y = std::max(0, d.Top);
           y < std::min(canvas.height, d.Top + d.Height); ++y) {
        for (int x = std::max(0, d.Left);
             x < std::min(canvas.width, d.Left + d.Width); ++x) {
          std::memset(&canvas.rgba[(size_t(y) * canvas.width + x) * 4], 0, 4);
        }
      }
    } else if (gcb.DisposalMode == DISPOSE_PREVIOUS) {
      canvas = before;
    }
  }
  return info;
}

// ---- WebP (the container only) ----

base::Result<ImageInfo> ReadWebp(std::string_view b) {
  // Only structure is read: pixels stays empty, and ComposeWebpFrames expects the decoded pictures
  // from its caller.
  ImageInfo info;
  info.format = "webp";
  int anmf = 0;
  bool canvas = false;
  // The first chunk follows the 12 bytes of "RIFF", size and "WEBP".
  for (size_t at = 12; at + 8 <= b.size();) {
    const std::string_view type = b.substr(at, 4);
    const uint32_t len = Le32(b, at + 4);
    if (len > b.size() - at - 8) {
      return base::Unexpected("WebP: chunk " + std::string(type) +
                              " runs past the end");
    }
    const std::string_view data = b.substr(at + 8, len);
    if (type == "VP8X" && len >= 10) {
      // Sides are stored less one, so 799 means 800. Setting canvas stops a later VP8 or VP8L
      // chunk from replacing this size.
      info.width = static_cast<int>(Le24(data, 4)) + 1;
      info.height = static_cast<int>(Le24(data, 7)) + 1;
      canvas = true;
    } else if (type == "VP8 " && len >= 10 && !canvas) {
      // The low 14 bits are the size and the top two a scaling hint: bytes 0x20 and 0x43 form
      // 0x4320, which masks to 0x320, or 800.
      info.width = (static_cast<uint8_t>(data[6]) |
                    (static_cast<uint8_t>(data[7]) << 8)) &
                   0x3FFF;
      info.height = (static_cast<uint8_t>(data[8]) |
                     (static_cast<uint8_t>(data[9]) << 8)) &
                    0x3FFF;
    } else if (type == "VP8L" && len >= 5 && !canvas) {
      // After one signature byte come 14 bits of width less one, then 14 bits of height less one.
      const uint32_t bits = Le32(data, 1);
      info.width = static_cast<int>(bits & 0x3FFF) + 1;
      info.height = static_cast<int>((bits >> 14) & 0x3FFF) + 1;
    } else if (type == "ICCP") {
      info.icc = std::string(data);
    } else if (type == "EXIF") {
      info.orientation = ExifOrientation(data);
    } else if (type == "ANIM" && len >= 6) {
      // The loop count follows the 4-byte background colour.
      info.loops =
          static_cast<uint8_t>(data[4]) | (static_cast<uint8_t>(data[5]) << 8);
    } else if (type == "ANMF" && len >= 16) {
      ++anmf;
      info.durationMs += Le24(data, 12);
      WebpFrame f;
      // Offsets are stored halved, so a stored 5 means 10 pixels and frames begin at even
      // positions.
      f.x = 2 * static_cast<int>(Le24(data, 0));
      f.y = 2 * static_cast<int>(Le24(data, 3));
      f.width = static_cast<int>(Le24(data, 6)) + 1;
      f.height = static_cast<int>(Le24(data, 9)) + 1;
      const uint8_t flags = static_cast<uint8_t>(data[15]);
      // A set bit means "do not blend", hence the inverted test; bit 0 asks for the rectangle to
      // be cleared afterwards.
      f.blend = (flags & 2) == 0;
      f.dispose = (flags & 1) != 0;
      info.webpFrames.push_back(f);
    }
    // Chunks are padded to even length: 5 data bytes take 8 + 5 + 1 = 14.
    at += 8 + size_t{len} + (len & 1);
  }
  if (info.width == 0) return base::Unexpected("WebP: no image chunk");
  // A still image has no ANMF chunk and counts as one frame.
  info.frames = std::max(anmf, 1);
  SetOriented(info);
  return info;
}

// ---- SSIM ----

constexpr int kRadius = 5;

// An 11-tap Gaussian with sigma 1.5. Dividing by the sum makes the weights add up to 1, so a flat
// area keeps its value.
std::array<float, 2 * kRadius + 1> GaussianTaps() {
  std::array<float, 2 * kRadius + 1> t{};
  float sum = 0;
  for (int i = -kRadius; i <= kRadius; ++i) {
    t[i + kRadius] = std::exp(-float(i * i) / (2 * 1.5f * 1.5f));
    sum += t[i + kRadius];
  }
  for (float& v : t) v /= sum;
  return t;
}

// One channel's values of a row, as floats 0..255.
using Channel = float (*)(const uint8_t* rgba);

// Blends over white first, so the hidden colour of a fully transparent pixel has no effect: it
// always gives 255. Black at alpha 128 gives 127.
float LumaOverWhite(const uint8_t* p) {
  const float a = p[3] / 255.0f;
  auto over = [&](uint8_t c) { return c * a + 255.0f * (1 - a); };
  return 0.299f * over(p[0]) + 0.587f * over(p[1]) + 0.114f * over(p[2]);
}

float Alpha(const uint8_t* p) { return p[3]; }

// The mean SSIM of one channel; edges repeat their outer pixels.
double ChannelSsim(const Raster& a, const Raster& b, Channel channel) {
  // Relies on SsimOfParts for equal, non-zero sizes. The Gaussian window is split into a
  // horizontal pass, kept in ring, and a vertical pass over those rows, so a pixel costs 11 + 11
  // taps and not 121.
  const int w = a.width, h = a.height;
  const auto taps = GaussianTaps();
  constexpr int kRows = 2 * kRadius + 1;
  // The horizontally filtered x, y, x², y², xy of the last rows.
  std::vector<float> ring(size_t(kRows) * 5 * w);
  // Which image row each ring slot holds, -1 for none. A window spans at most 11 neighbouring
  // rows, so y % 11 never puts two of them in one slot.
  std::array<int, kRows> rowOf;
  rowOf.fill(-1);
  std::vector<float> xa(w), xb(w);
  auto filtered = [&](int y) -> const float* {
    float* out = &ring[size_t(y % kRows) * 5 * w];
    if (rowOf[y % kRows] == y) return out;
    rowOf[y % kRows] = y;
    for (int x = 0; x < w; ++x) {
      xa[x] = channel(&a.rgba[(size_t(y) * w + x) * 4]);
      xb[x] = channel(&b.rgba[(size_t(y) * w + x) * 4]);
    }
    for (int x = 0; x < w; ++x) {
      float s[5] = {0, 0, 0, 0, 0};
      for (int k = -kRadius; k <= kRadius; ++k) {
        // Beyond the left or right edge the outermost pixel is used again.
        const int xx = std::clamp(x + k, 0, w - 1);
        const float t = taps[k + kRadius], p = xa[xx], q = xb[xx];
        s[0] += t * p, s[1] += t * q, s[2] += t * p * p, s[3] += t * q * q;
        s[4] += t * p * q;
      }
      for (int i = 0; i < 5; ++i) out[size_t(i) * w + x] = s[i];
    }
    return out;
  };
  // The usual SSIM constants for a range of 255, about 6.5 and 58.5. They keep the divisor above
  // zero where both images are flat black.
  constexpr double c1 = (0.01 * 255) * (0.01 * 255);
  constexpr double c2 = (0.03 * 255) * (0.03 * 255);
  double total = 0;
  std::vector<double> m(size_t(5) * w);
  for (int y = 0; y < h; ++y) {
    std::fill(m.begin(), m.end(), 0.0);
    for (int k = -kRadius; k <= kRadius; ++k) {
      // At y = 0 the clamp asks for row 0 six times; all but the first request are answered from
      // the ring.
      const float* r = filtered(std::clamp(y + k, 0, h - 1));
      const double t = taps[k + kRadius];
      for (size_t i = 0; i < m.size(); ++i) m[i] += t * r[i];
    }
    for (int x = 0; x < w; ++x) {
      const double mx = m[x], my = m[size_t(w) + x];
      // Variance is the mean of squares less the square of the mean, and the covariance is built
      // likewise. Identical pixels make both factors of the quotient equal, giving 1.
      const double vx = m[size_t(2) * w + x] - mx * mx;
      const double vy = m[size_t(3) * w + x] - my * my;
      const double cxy = m[size_t(4) * w + x] - mx * my;
      total += ((2 * mx * my + c1) * (2 * cxy + c2)) /
               ((mx * mx + my * my + c1) * (vx + vy + c2));
    }
  }
  return total / (double(w) * h);
}

}  // namespace

// Takes a TIFF block with or without the "Exif" prefix and returns 1 to 8, or 0 if there is no
// valid orientation.
int ExifOrientation(std::string_view t) {
  if (t.starts_with(std::string_view("Exif\0\0", 6))) t.remove_prefix(6);
  if (t.size() < 8) return 0;
  const bool little = t.starts_with("II");
  if (!little && !t.starts_with("MM")) return 0;
  // Like u32, it does no bounds check, so each use below follows a size test. With "II" the bytes
  // 06 00 read as 6, with "MM" the bytes 00 06 do.
  auto u16 = [&](size_t at) -> uint32_t {
    const uint32_t lo = static_cast<uint8_t>(t[at + (little ? 0 : 1)]);
    const uint32_t hi = static_cast<uint8_t>(t[at + (little ? 1 : 0)]);
    return lo | (hi << 8);
  };
  auto u32 = [&](size_t at) { return little ? Le32(t, at) : Be32(t, at); };
  const uint32_t ifd = u32(4);
  if (ifd > t.size() || t.size() - ifd < 2) return 0;
  const uint32_t n = u16(ifd);
  for (uint32_t i = 0; i < n; ++i) {
    // A 2-byte entry count precedes the 12-byte entries. The count comes from the file, so each
    // entry is checked against the end.
    const size_t at = size_t{ifd} + 2 + size_t{i} * 12;
    if (at + 12 > t.size()) return 0;
    if (u16(at) == 0x0112) {
      // The value field starts 8 bytes into the entry, and a 16-bit value fills its first two
      // bytes in either byte order.
      const uint32_t v = u16(at + 8);
      return v >= 1 && v <= 8 ? static_cast<int>(v) : 0;
    }
  }
  return 0;
}

// The signature alone decides, not a file name. The readers depend on these tests: ReadPng starts
// behind 8 matched bytes and ReadWebp behind 12.
base::Result<ImageInfo> ReadImage(std::string_view bytes) {
  if (bytes.starts_with("\xFF\xD8")) return ReadJpeg(bytes);
  if (bytes.starts_with("\x89PNG\r\n\x1A\n")) return ReadPng(bytes);
  if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) {
    return ReadGif(bytes);
  }
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") &&
      bytes.substr(8, 4) == "WEBP") {
    return ReadWebp(bytes);
  }
  return base::Unexpected("not a JPEG, PNG, GIF or WebP image");
}

// Expects one decoded picture per ANMF chunk, in file order, and returns the whole canvas as shown
// at each frame.
base::Result<std::vector<Raster>> ComposeWebpFrames(
    const ImageInfo& info, const std::vector<Raster>& frames) {
  if (frames.size() != info.webpFrames.size()) {
    return base::Unexpected(std::to_string(frames.size()) + " pictures for " +
                            std::to_string(info.webpFrames.size()) + " frames");
  }
  Raster canvas;
  canvas.width = info.width;
  canvas.height = info.height;
  canvas.rgba.assign(size_t(canvas.width) * canvas.height * 4, 0);
  std::vector<Raster> out;
  for (size_t i = 0; i < frames.size(); ++i) {
    const WebpFrame& f = info.webpFrames[i];
    const Raster& p = frames[i];
    // The drawing loops index both buffers without further checks, so a picture of the wrong size
    // or a frame leaving the canvas must be refused here.
    if (p.width != f.width || p.height != f.height ||
        f.x + f.width > canvas.width || f.y + f.height > canvas.height) {
      return base::Unexpected(
          "frame " + std::to_string(i + 1) + ": a " + std::to_string(p.width) +
          "x" + std::to_string(p.height) + " picture for a " +
          std::to_string(f.width) + "x" + std::to_string(f.height) +
          " frame at " + std::to_string(f.x) + "," + std::to_string(f.y));
    }
    for (int y = 0; y < f.height; ++y) {
      for (int x = 0; x < f.width; ++x) {
        const uint8_t* s = &p.rgba[(size_t(y) * p.width + x) * 4];
        uint8_t* d =
            &canvas.rgba[(size_t(f.y + y) * canvas.width + f.x + x) * 4];
        // Without blending, transparent pixels overwrite the canvas too. For opaque ones blending
        // would give the same result, so they are copied directly.
        if (!f.blend || s[3] == 255) {
          std::memcpy(d, s, 4);
          continue;
        }
        // Non-premultiplied "over".
        const double sa = s[3] / 255.0, da = d[3] / 255.0;
        // Red at alpha 128 over opaque blue gives a = 1, red 128 and blue 127. Dividing by a
        // undoes the alpha weighting; the test below avoids dividing by zero.
        const double a = sa + da * (1 - sa);
        for (int c = 0; c < 3; ++c) {
          d[c] = a > 0 ? static_cast<uint8_t>(std::lround(
                             (s[c] * sa + d[c] * da * (1 - sa)) / a))
                       : 0;
        }
        d[3] = static_cast<uint8_t>(std::lround(a * 255));
      }
    }
    // Copied before disposal, so the picture includes this frame even if its area is cleared next.
    Raster shown = canvas;
    shown.hasAlpha = AnyTransparent(shown);
    out.push_back(std::move(shown));
    if (f.dispose) {
      for (int y = f.y; y < f.y + f.height; ++y) {
        std::memset(&canvas.rgba[(size_t(y) * canvas.width + f.x) * 4], 0,
                    size_t(f.width) * 4);
      }
    }
  }
  return out;
}

// Works backwards, finding for each output pixel the stored pixel to show there. Orientations
// outside 2 to 8 return an unchanged copy.
Raster Orient(const Raster& r, int o) {
  if (o < 2 || o > 8) return r;
  const int w = r.width, h = r.height;
  const bool swap = o >= 5;
  Raster out;
  out.width = swap ? h : w;
  out.height = swap ? w : h;
  out.hasAlpha = r.hasAlpha;
  out.rgba.resize(r.rgba.size());
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      int sx = x, sy = y;
      switch (o) {
        case 2:
          sx = w - 1 - x;
          break;
        case 3:
          sx = w - 1 - x, sy = h - 1 - y;
          break;
        case 4:
          sy = h - 1 - y;
          break;
        case 5:
          sx = y, sy = x;
          break;
        // A quarter turn clockwise: for a 3x2 source, output (0,0) comes from (0,1), the bottom
        // left. Case 8 turns the other way and starts from the top right.
        case 6:
          sx = y, sy = h - 1 - x;
          break;
        case 7:
          sx = w - 1 - y, sy = h - 1 - x;
          break;
        case 8:
          sx = w - 1 - y, sy = x;
          break;
      }
      std::memcpy(&out.rgba[(size_t(y) * out.width + x) * 4],
                  &r.rgba[(size_t(sy) * w + sx) * 4], 4);
    }
  }
  return out;
}

// Averages the block of source pixels that each output pixel covers; when enlarging, source pixels
// are repeated.
Raster ResizeTo(const Raster& r, int width, int height) {
  Raster out;
  out.width = width;
  out.height = height;
  out.hasAlpha = r.hasAlpha;
  out.rgba.resize(size_t(width) * height * 4);
  // The half-open source range for output i. Shrinking 10 to 4, i = 1 gives [2, 5). Enlarging 2 to
  // 4, i = 0 would give an empty [0, 0), so the end is raised to 1, which also keeps n above zero.
  auto span = [](int i, int from, int to) {
    const int a = static_cast<int>(int64_t{i} * from / to);
    const int b = static_cast<int>(int64_t{i + 1} * from / to);
    return std::pair{a, std::max(b, a + 1)};
  };
  for (int y = 0; y < height; ++y) {
    const auto [y0, y1] = span(y, r.height, height);
    for (int x = 0; x < width; ++x) {
      const auto [x0, x1] = span(x, r.width, width);
      uint64_t sum[4] = {0, 0, 0, 0};
      for (int sy = y0; sy < y1; ++sy) {
        for (int sx = x0; sx < x1; ++sx) {
          const uint8_t* p = &r.rgba[(size_t(sy) * r.width + sx) * 4];
          for (int c = 0; c < 4; ++c) sum[c] += p[c];
        }
      }
      const uint64_t n = uint64_t(y1 - y0) * (x1 - x0);
      for (int c = 0; c < 4; ++c) {
        // Adding n / 2 rounds to nearest: a sum of 3 over 2 pixels gives 2.
        out.rgba[(size_t(y) * width + x) * 4 + c] =
            static_cast<uint8_t>((sum[c] + n / 2) / n);
      }
    }
  }
  return out;
}

base::Result<SsimParts> SsimOfParts(const Raster& a, const Raster& b) {
  if (a.width != b.width || a.height != b.height) {
    return base::Unexpected("size mismatch: " + std::to_string(a.width) + "x" +
                            std::to_string(a.height) + " against " +
                            std::to_string(b.width) + "x" +
                            std::to_string(b.height));
  }
  if (a.width <= 0 || a.height <= 0) return base::Unexpected("no pixels");
  SsimParts s;
  s.luma = ChannelSsim(a, b, LumaOverWhite);
  // One raster with alpha is enough, because luma over white cannot tell transparent white from
  // opaque white.
  if (a.hasAlpha || b.hasAlpha) s.alpha = ChannelSsim(a, b, Alpha);
  return s;
}

base::Result<double> Ssim(const Raster& a, const Raster& b) {
  auto s = SsimOfParts(a, b);
  if (!s) return base::Unexpected(s.error());
  // The worse part decides, so good luma cannot hide damaged alpha.
  return std::min(s->luma, s->alpha);
}

// 64-bit FNV-1a: xor, then multiply, wrapping modulo 2^64. The cast keeps bytes above 127 from
// being sign-extended, which would change the hash.
std::string Fnv1aHex(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (char c : bytes) {
    h ^= static_cast<uint8_t>(c);
    h *= 0x100000001b3ull;
  }
  // Sixteen digits, zero-padded so that the length is constant, plus the NUL.
  char text[17];
  std::snprintf(text, sizeof text, "%016llx",
                static_cast<unsigned long long>(h));
  return text;
}

}  // namespace fidelity
