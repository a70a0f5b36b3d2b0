// image_fidelity: what a compression result keeps of its source, as one
// line of JSON for the end-to-end tests.
//
//   image_fidelity [--pixels PNG] [--resize] SOURCE [RESULT]
//
// Prints {"source": INFO} for one image, and for two
// {"source": INFO, "result": INFO, "ssim": S, "ssimMin": M,
//  "framesCompared": N} (or "ssimError": TEXT when they cannot be compared),
// where INFO is {"format", "width", "height", "orientation",
// "orientedWidth", "orientedHeight", "iccBytes", "iccHash", "frames",
// "durationMs", "loops", "colourChunks"} (see fidelity::ImageInfo).
// Both pictures are compared upright (each turned by its own EXIF
// orientation). When both have as many frames, every frame is compared
// (ssim is the mean, ssimMin the lowest; ssimLuma and ssimAlpha the means of
// the two parts, see fidelity::Ssim); otherwise the first frames.
//
// --pixels PNG: a WebP result's pixels as decoded by another program (this
// one does not decode WebP); for an animation, once for each frame in order
// (each frame's own picture, as webpmux takes it out), or once for the
// first frame alone.
// --resize: the source is averaged to the result's upright size first (a
// result scaled down on purpose).
//
// Exit status 0 when every image could be read, 1 otherwise (the reason on
// standard error), 2 for a bad command line.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "testing/fidelity.h"

namespace {

std::string JsonText(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string InfoJson(const fidelity::ImageInfo& i) {
  return "{\"format\":" + JsonText(i.format) +
         ",\"width\":" + std::to_string(i.width) +
         ",\"height\":" + std::to_string(i.height) +
         ",\"orientation\":" + std::to_string(i.orientation) +
         ",\"orientedWidth\":" + std::to_string(i.orientedWidth) +
         ",\"orientedHeight\":" + std::to_string(i.orientedHeight) +
         ",\"iccBytes\":" + std::to_string(i.icc.size()) + ",\"iccHash\":" +
         (i.icc.empty() ? "null" : JsonText(fidelity::Fnv1aHex(i.icc))) +
         ",\"frames\":" + std::to_string(i.frames) +
         ",\"durationMs\":" + std::to_string(i.durationMs) +
         ",\"loops\":" + std::to_string(i.loops) +
         ",\"colourChunks\":" + JsonText(i.colourChunks) + "}";
}

base::Result<fidelity::ImageInfo> Read(const std::string& path) {
  std::ifstream in(platform::ToFsPath(path), std::ios::binary);
  if (!in) return base::Unexpected("cannot read " + path);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  auto info = fidelity::ReadImage(bytes.str());
  if (!info) return base::Unexpected(path + ": " + info.error().text());
  return info;
}

int Usage() {
  std::fputs(
      "usage: image_fidelity [--pixels PNG] [--resize] SOURCE [RESULT]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> pixelsPaths;
  bool resize = false;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--pixels" && i + 1 < argc) {
      pixelsPaths.push_back(argv[++i]);
    } else if (a == "--resize") {
      resize = true;
    } else if (a.starts_with("--")) {
      return Usage();
    } else {
      files.push_back(a);
    }
  }
  if (files.empty() || files.size() > 2) return Usage();
  auto source = Read(files[0]);
  if (!source) {
    std::fprintf(stderr, "%s\n", source.error().text().c_str());
    return 1;
  }
  std::string json = "{\"source\":" + InfoJson(*source);
  if (files.size() == 2) {
    auto result = Read(files[1]);
    if (!result) {
      std::fprintf(stderr, "%s\n", result.error().text().c_str());
      return 1;
    }
    json += ",\"result\":" + InfoJson(*result);
    std::vector<fidelity::Raster> given;
    for (const std::string& p : pixelsPaths) {
      auto pixels = Read(p);
      if (!pixels) {
        std::fprintf(stderr, "%s\n", pixels.error().text().c_str());
        return 1;
      }
      given.push_back(std::move(pixels->pixels.front()));
    }
    std::string composeError;
    if (result->frames > 1 && given.size() == size_t(result->frames)) {
      auto shown = fidelity::ComposeWebpFrames(*result, given);
      if (shown) {
        result->pixels = std::move(*shown);
      } else {
        composeError = shown.error().text();
      }
    } else if (given.size() == 1) {
      result->pixels = std::move(given);
    } else if (!given.empty()) {
      composeError = std::to_string(given.size()) + " pictures for " +
                     std::to_string(result->frames) + " frames";
    }
    std::string error;
    double sum = 0, min = 1, luma = 0, alpha = 0;
    size_t compared = 0;
    if (!composeError.empty()) {
      error = composeError;
    } else if (result->pixels.empty()) {
      error = "no pixels of the result (a WebP needs --pixels)";
    } else {
      const size_t n = source->pixels.size() == result->pixels.size()
                           ? source->pixels.size()
                           : 1;
      for (size_t f = 0; f < n && error.empty(); ++f) {
        fidelity::Raster a =
            fidelity::Orient(source->pixels[f], source->orientation);
        const fidelity::Raster b =
            fidelity::Orient(result->pixels[f], result->orientation);
        if (resize && (a.width != b.width || a.height != b.height)) {
          a = fidelity::ResizeTo(a, b.width, b.height);
        }
        auto s = fidelity::SsimOfParts(a, b);
        if (!s) {
          error = s.error().text();
        } else {
          const double both = std::min(s->luma, s->alpha);
          sum += both;
          min = std::min(min, both);
          luma += s->luma;
          alpha += s->alpha;
          ++compared;
        }
      }
    }
    if (error.empty()) {
      char text[160];
      std::snprintf(text, sizeof text,
                    ",\"ssim\":%.6f,\"ssimMin\":%.6f,\"ssimLuma\":%.6f,"
                    "\"ssimAlpha\":%.6f",
                    sum / compared, min, luma / compared, alpha / compared);
      json += text;
      json += ",\"framesCompared\":" + std::to_string(compared);
    } else {
      json += ",\"ssimError\":" + JsonText(error);
    }
  }
  json += "}\n";
  std::fputs(json.c_str(), stdout);
  return 0;
}
