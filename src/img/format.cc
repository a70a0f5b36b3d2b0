#include "img/format.h"

namespace img {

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

std::string DetectBytesFormat(std::string_view data) { return ""; }
base::Result<std::string> DetectFileFormat(const std::string& path) {
  return base::Unexpected("not built yet");
}
base::Result<Image> openImage(const std::string& path) {
  return base::Unexpected("not built yet");
}
base::Result<Image> DecodeImageBytes(std::string_view data) {
  return base::Unexpected("not built yet");
}
base::Result<DecodeConfig> readDecodeConfig(const std::string& path) {
  return base::Unexpected("not built yet");
}
base::Result<DecodeConfig> readDecodeConfigBytes(std::string_view data) {
  return base::Unexpected("not built yet");
}
base::Result<Dimensions> GetDimensions(const std::string& path) {
  return base::Unexpected("not built yet");
}
Image ResampleMitchell(const Image& src, int width, int height) { return src; }
base::Result<Image> ResizePNG(const std::string& input,
                              const std::string& output, int width,
                              int height) {
  return base::Unexpected("not built yet");
}
base::Result<std::string> PNGImageToBytes(const Image& image) {
  return base::Unexpected("not built yet");
}

}  // namespace img
