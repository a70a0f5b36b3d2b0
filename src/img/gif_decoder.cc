#include "img/gif_decoder.h"

#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "img/decoder_util.h"

namespace img {
namespace {

using internal::CheckPixelCount;

// Input for GifRead: file when it is set, otherwise the bytes at data, with pos <= size as the
// read position. Nothing here is owned, and giflib keeps a pointer to the struct, so it must
// outlive the GifFileType opened on it.
struct GifSource {
  const uint8_t* data = nullptr;
  size_t size = 0, pos = 0;
  std::FILE* file = nullptr;
};

int GifRead(GifFileType* gif, GifByteType* buf, int n) {
  auto* src = static_cast<GifSource*>(gif->UserData);
  if (n <= 0) return 0;
  if (src->file != nullptr) {
    return static_cast<int>(
        std::fread(buf, 1, static_cast<size_t>(n), src->file));
  }
  // Near the end of the data fewer bytes than requested are returned, finally 0, which giflib
  // treats as a failed read. This is how truncated input becomes an error.
  const size_t k = std::min(static_cast<size_t>(n), src->size - src->pos);
  std::memcpy(buf, src->data + src->pos, k);
  src->pos += k;
  return static_cast<int>(k);
}

std::string GifErrorText(int code) {
  // giflib returns null for codes it does not know, hence the fallback text.
  const char* s = GifErrorString(code);
  return std::string("gif: ") + (s ? s : "decode error");
}

struct GifCloser {
  void operator()(GifFileType* g) const {
    int err = 0;
    DGifCloseFile(g, &err);
  }
};
using GifPtr = std::unique_ptr<GifFileType, GifCloser>;

base::Result<GifPtr> OpenGif(GifSource* src) {
  int err = 0;
  // On success the signature, screen descriptor and global colour table have been read, so SWidth,
  // SHeight and SColorMap can be used straight away.
  GifFileType* g = DGifOpen(src, GifRead, &err);
  if (g == nullptr) return base::Unexpected(GifErrorText(err));
  return GifPtr(g);
}

// Reads records up to the first frame's descriptor (g->Image), keeping the
// transparent index of a graphics control block met on the way.
base::MaybeError ReadToFirstFrame(GifFileType* g, int* transparent) {
  while (true) {
    GifRecordType type;
    if (DGifGetRecordType(g, &type) == GIF_ERROR) {
      return base::Error(GifErrorText(g->Error));
    }
    if (type == TERMINATE_RECORD_TYPE) {
      return base::Error("gif: no image in the data");
    }
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(g, &code, &ext) == GIF_ERROR) {
        return base::Error(GifErrorText(g->Error));
      }
      // ext[0] is the length of the block and its payload starts at ext + 1. If several such
      // blocks precede the frame, the last one that parses wins.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr && ext[0] >= 4) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) {
          *transparent = gcb.TransparentColor;
        }
      }
      // The remaining sub-blocks must be consumed, as the next record starts after them. giflib
      // sets ext to null at the terminator.
      while (ext != nullptr) {
        if (DGifGetExtensionNext(g, &ext) == GIF_ERROR) {
          return base::Error(GifErrorText(g->Error));
        }
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    // Fills g->Image and prepares the pixel decoder, so DGifGetLine may follow directly.
    if (DGifGetImageDesc(g) == GIF_ERROR) {
      return base::Error(GifErrorText(g->Error));
    }
    return std::nullopt;
  }
}

struct Screen {
  int width = 0, height = 0;
};

// The picture a decode gives: the logical screen, where a side of 0 takes the
// first frame's extent. Both the screen and the frame (which is decoded whole
// even where it lies off the screen) are held to the pixel limit.
base::Result<Screen> ScreenOf(const GifFileType* g) {
  const GifImageDesc& d = g->Image;
  if (d.Width <= 0 || d.Height <= 0 || d.Left < 0 || d.Top < 0) {
    return base::Unexpected("gif: invalid frame bounds");
  }
  if (auto e = CheckPixelCount("gif frame", d.Width, d.Height)) {
    return base::Unexpected(*e);
  }
  Screen screen;
  // For example, a screen width of 0 with a frame 10 wide at left 3 gives 13.
  screen.width = g->SWidth > 0 ? g->SWidth : d.Left + d.Width;
  screen.height = g->SHeight > 0 ? g->SHeight : d.Top + d.Height;
  if (auto e = CheckPixelCount("gif", screen.width, screen.height)) {
    return base::Unexpected(*e);
  }
  return screen;
}

}  // namespace

base::Result<Image> DecodeGif(std::string_view data) {
  GifSource src;
  src.data = reinterpret_cast<const uint8_t*>(data.data());
  src.size = data.size();
  auto opened = OpenGif(&src);
  if (!opened) return base::Unexpected(opened.error());
  GifFileType* g = opened->get();
  int transparent = NO_TRANSPARENT_COLOR;
  if (auto e = ReadToFirstFrame(g, &transparent)) return base::Unexpected(*e);
  auto screen = ScreenOf(g);
  if (!screen) return base::Unexpected(screen.error());
  const GifImageDesc& d = g->Image;
  const ColorMapObject* cmap = d.ColorMap ? d.ColorMap : g->SColorMap;
  if (cmap == nullptr || cmap->ColorCount <= 0) {
    return base::Unexpected("gif: no colour table for the first frame");
  }
  const int sw = screen->width, sh = screen->height;
  // The frame's visible part (the rest is decoded and dropped).
  const int vw = std::max(0, std::min(d.Width, sw - d.Left));
  const int vh = std::max(0, std::min(d.Height, sh - d.Top));
  // A frame that is the whole screen is decoded straight into the picture;
  // any other into a frame of its visible part, placed below.
  const bool whole_screen =
      d.Left == 0 && d.Top == 0 && d.Width == sw && d.Height == sh;
  Image img;
  std::vector<uint8_t> frame;
  std::vector<GifPixelType> line;
  if (whole_screen) {
    img.pix.resize(size_t(sw) * size_t(sh));
  } else {
    frame.resize(size_t(vw) * size_t(vh));
    line.resize(static_cast<size_t>(d.Width));
  }
  int max_index = 0;
  auto read_row = [&](int y) -> bool {
    if (whole_screen) {
      GifPixelType* row = &img.pix[size_t(y) * sw];
      if (DGifGetLine(g, row, d.Width) == GIF_ERROR) return false;
      GifPixelType row_max = 0;
      for (int x = 0; x < sw; ++x) row_max = std::max(row_max, row[x]);
      max_index = std::max<int>(max_index, row_max);
      return true;
    }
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
  if (transparent >= 0 && transparent < static_cast<int>(palette.size())) {
    palette[static_cast<size_t>(transparent)] = {0, 0, 0, 0};
  } else {
    transparent = NO_TRANSPARENT_COLOR;
  }
  const bool covers = d.Left == 0 && d.Top == 0 && vw == sw && vh == sh;
  int fill = transparent;
  if (!covers && fill < 0 && palette.size() < 256) {
    fill = static_cast<int>(palette.size());
    palette.push_back({0, 0, 0, 0});
  }
  img.width = sw;
  img.height = sh;
  if (covers || fill >= 0) {
    img.model = PixelModel::kPalette;
    if (!whole_screen) {
      img.pix.assign(size_t(sw) * size_t(sh),
                     static_cast<uint8_t>(std::max(fill, 0)));
      // A frame clipped to nothing (vw or vh 0) has no rows to copy.
      for (int y = 0; y < vh && vw > 0; ++y) {
        std::memcpy(&img.pix[size_t(d.Top + y) * sw + d.Left],
                    &frame[size_t(y) * vw], size_t(vw));
      }
    }
    img.palette = std::move(palette);
  } else {
    // A full table and no transparent entry: spell the colours out.
    img.model = PixelModel::kRGBA;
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

namespace {

// The logical screen from the header; when a side is 0 the records up to the
// first frame are read too, so that the size agrees with what a decode gives.
base::Result<DecodeConfig> GifConfig(GifSource* src) {
  auto opened = OpenGif(src);
  if (!opened) return base::Unexpected(opened.error());
  GifFileType* g = opened->get();
  DecodeConfig c;
  c.width = g->SWidth;
  c.height = g->SHeight;
  c.model = PixelModel::kPalette;
  c.format = "gif";
  // With both sides set the answer is complete, and the pixel limit in ScreenOf is not applied, so
  // a picture too large to decode still reports its size.
  if (c.width > 0 && c.height > 0) return c;
  int transparent = NO_TRANSPARENT_COLOR;
  if (auto e = ReadToFirstFrame(g, &transparent)) return base::Unexpected(*e);
  auto screen = ScreenOf(g);
  if (!screen) return base::Unexpected(screen.error());
  c.width = screen->width;
  c.height = screen->height;
  return c;
}

}  // namespace

base::Result<DecodeConfig> ReadGifConfig(std::string_view data) {
  GifSource src;
  src.data = reinterpret_cast<const uint8_t*>(data.data());
  src.size = data.size();
  return GifConfig(&src);
}

// Reads from the current position of file and leaves closing it to the caller.
base::Result<DecodeConfig> ReadGifConfigFile(std::FILE* file) {
  GifSource src;
  src.file = file;
  return GifConfig(&src);
}

}  // namespace img
