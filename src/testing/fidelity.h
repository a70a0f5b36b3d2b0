// What a compression result keeps of its source, measured independently of
// the service's own image code: dimensions as stored and as shown (after the
// EXIF orientation), the colour profile, the frame count, and the structural
// similarity (SSIM) of the pictures.
//
// JPEG is decoded with libjpeg, PNG with libpng and GIF with giflib (every
// frame composed on the logical screen). WebP is only parsed here (canvas,
// EXIF, ICCP and ANMF chunks); its pixels come from PNGs that another
// decoder (dwebp) wrote, one for each frame of an animation, which
// ComposeWebpFrames places on the canvas as the ANMF chunks say.
//
// Thread safety: pure functions.
#ifndef TESTING_FIDELITY_H_
#define TESTING_FIDELITY_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace fidelity {

// 8-bit RGBA pixels, row by row.
struct Raster {
  int width = 0;
  int height = 0;
  bool hasAlpha = false;
  std::vector<uint8_t> rgba;
};

// Where an animated WebP's frame goes and what happens around it.
struct WebpFrame {
  int x = 0, y = 0;  // the frame's offset on the canvas
  int width = 0, height = 0;
  bool blend = true;     // alpha-blend over the canvas, else overwrite
  bool dispose = false;  // cleared to transparent before the next frame
};

struct ImageInfo {
  std::string format;  // "jpg", "png", "gif" or "webp"
  int width = 0;       // as stored
  int height = 0;
  int orientation = 0;    // the EXIF orientation 1..8; 0 when there is none
  int orientedWidth = 0;  // as shown: width and height swapped for 5..8
  int orientedHeight = 0;
  std::string icc;  // the colour profile's bytes, empty when there is none
  int frames = 0;
  // Animations (GIF, WebP): the sum of the frame delays in milliseconds, and
  // the loop count (0: for ever; -1: no loop count stored).
  int64_t durationMs = 0;
  int loops = -1;
  // PNG: which of the colour chunks sRGB, gAMA, cHRM, iCCP it holds, in
  // that order, joined by ",".
  std::string colourChunks;
  // The frames as shown over time, in stored orientation. Empty for WebP.
  std::vector<Raster> pixels;
  // An animated WebP's frames, in order.
  std::vector<WebpFrame> webpFrames;
};

// Reads an image of the formats above, chosen by its signature.
base::Result<ImageInfo> ReadImage(std::string_view bytes);

// The canvas after each frame of an animated WebP, given each frame's own
// picture in order. Errors when the pictures do not match the frames.
base::Result<std::vector<Raster>> ComposeWebpFrames(
    const ImageInfo& info, const std::vector<Raster>& frames);

// The EXIF orientation held in a TIFF structure ("Exif\0\0" may lead it);
// 0 when the data holds none or a value outside 1..8.
int ExifOrientation(std::string_view tiff);

// The picture turned as orientation (1..8) asks, so that it is upright.
Raster Orient(const Raster& r, int orientation);

// The picture averaged down (or repeated up) to width x height.
Raster ResizeTo(const Raster& r, int width, int height);

// The mean SSIM (11x11 Gaussian window, sigma 1.5) of two pictures of one
// size: of their luma composed over white and, when either has alpha, the
// smaller of that and the alpha channel's. 1 for equal pictures. Pictures of
// different sizes are an error naming both sizes.
base::Result<double> Ssim(const Raster& a, const Raster& b);

// The two parts of Ssim: luma, and alpha (1 when neither has alpha).
struct SsimParts {
  double luma = 0;
  double alpha = 1;
};
base::Result<SsimParts> SsimOfParts(const Raster& a, const Raster& b);

// A 64-bit FNV-1a hash of bytes, as 16 hex digits.
std::string Fnv1aHex(std::string_view bytes);

}  // namespace fidelity

#endif  // TESTING_FIDELITY_H_
