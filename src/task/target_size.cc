#include "task/target_size.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/log.h"
#include "img/codecs.h"
#include "img/decode.h"
#include "img/image.h"
#include "img/jpeg_segments.h"
#include "img/png_encoder.h"
#include "platform/files.h"
#include "task/errors.h"
#include "thumblib/thumb_library.h"
#include "util/files.h"
#include "util/temp_names.h"

namespace task {
namespace {

// The fitted size models: scale = (sizePercent / a) ^ c.
constexpr double kJpegModelA = 1.01190624;
constexpr double kJpegModelC = 0.6900098946038866;
constexpr double kPngModelA = 1.01152825;
constexpr double kPngModelC = 0.5963734376201227;
constexpr double kGifModelA = 1.01232135;
constexpr double kGifModelC = 0.6466144457391677;

// The first attempt of the scale search, in single precision.
constexpr float kFirstAttemptScale = 0.99f;
// The scale search stops when the predicted longer side comes closer than
// this many pixels to the lower bound.
constexpr double kScaleMinStep = 10;
// The quality bisection stops when the next quality is closer than this to
// the lower bound.
constexpr float kQualityMinStep = 2;
// The JPEG qualities of a search with dimensions: the first pass's (that of
// a plain compression), and the bounds of the bisection.
constexpr int32_t kInitQuality = img::DefaultCjpegQuality;
constexpr int32_t kMinQuality = 20;
constexpr int32_t kMaxQuality = 100;

std::string FormatF(double v) {
  char buf[512];
  std::snprintf(buf, sizeof buf, "%f", v);
  return buf;
}

// Removes a file that may not exist; other failures are not ours to report.
void RemoveFile(const std::string& path) { platform::RemoveFile(path); }

class ScopedRemove {
 public:
  explicit ScopedRemove(std::string path) : path_(std::move(path)) {}
  ~ScopedRemove() { RemoveFile(path_); }
  ScopedRemove(const ScopedRemove&) = delete;
  ScopedRemove& operator=(const ScopedRemove&) = delete;

 private:
  std::string path_;
};

bool HasDimensions(const std::optional<CompressOption>& option) {
  return option && option->targetWidth > 0 && option->targetHeight > 0;
}

enum class SizeClass { kTooLarge, kTooSmall, kWithin };

SizeClass Classify(int64_t size, int64_t targetFileSize, int64_t tolerantSize) {
  if (size - targetFileSize > tolerantSize) return SizeClass::kTooLarge;
  if (targetFileSize - size > tolerantSize) return SizeClass::kTooSmall;
  return SizeClass::kWithin;
}

// Shortest exact digits of v and its decimal exponent, as in d.ddd x 10^exp.
template <typename T>
std::string FormatShortest(T v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto r =
      std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  std::string sign;
  if (!s.empty() && s[0] == '-') {
    sign = "-";
    s.remove_prefix(1);
  }
  const size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  std::string_view exp_text = s.substr(e + 1);
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);

  std::string text;
  if (exp < -4 || exp >= 6) {
    text = digits.substr(0, 1);
    if (digits.size() > 1) text += "." + digits.substr(1);
    const int a = std::abs(exp);
    text += exp < 0 ? "e-" : "e+";
    if (a < 10) text += "0";
    text += std::to_string(a);
  } else if (exp >= 0) {
    const size_t int_len = static_cast<size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      text = digits + std::string(int_len - digits.size(), '0');
    } else {
      text = digits.substr(0, int_len) + "." + digits.substr(int_len);
    }
  } else {
    text = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  }
  return sign + text;
}

}  // namespace

std::string FormatTraceNumber(double v) { return FormatShortest(v); }
std::string FormatTraceNumber(float v) { return FormatShortest(v); }

double dLinearPow(double x, double a, double b, double c) {
  return std::pow((x - b) / a, c);
}

SearchResult targetSizePredictSearch(const std::string& input,
                                     int64_t targetFileSize,
                                     int64_t tolerantSize,
                                     const ChangeSizeFunc& changeSize,
                                     const PredictScaleFunc& predictScale) {
  auto dims = img::GetDimensions(input);
  if (!dims) return {"", 0, dims.error()};
  const int w = dims->width;
  const int h = dims->height;
  // The model divides by the longer side.
  if (w <= 0 || h <= 0) {
    return {"", 0,
            base::Error("image has no pixels (" + std::to_string(w) + "x" +
                        std::to_string(h) + ")")};
  }
  const double initMax = std::max(w, h);

  SearchResult first =
      changeSize(static_cast<int>(static_cast<float>(w) * kFirstAttemptScale),
                 static_cast<int>(static_cast<float>(h) * kFirstAttemptScale));
  if (first.err) return {std::move(first.out), 0, first.err};
  std::string out = std::move(first.out);
  const int64_t n = first.size;
  // The 99 % attempt only calibrates the model. When every later attempt
  // is too large as well, it would be the result: a file above the
  // requested size, reported as a success and put over the image. Such a
  // search has found nothing.
  bool outTooLarge =
      Classify(n, targetFileSize, tolerantSize) == SizeClass::kTooLarge;

  double maxSize = static_cast<double>(n);
  double minSize = 0;
  double min = 0;
  double max = initMax;
  const double minStep = kScaleMinStep;
  base::MaybeError err;
  for (;;) {
    // Equal size bounds leave the model without an answer (0/0 or x/0).
    if (maxSize == minSize) {
      err = errorTargetSizePredictSearchNotFound();
      break;
    }
    const double p = predictScale(
        (static_cast<double>(targetFileSize) - minSize) / (maxSize - minSize));
    const double ps = min / initMax + (max / initMax - min / initMax) * p;
    const double mid = ps * initMax;
    if (!std::isfinite(mid)) {
      err = errorTargetSizePredictSearchNotFound();
      break;
    }
    base::log::PrintDiagnostic("percentValue min:" + FormatF(min) +
                               " max:" + FormatF(max) + " ps:" + FormatF(ps) +
                               " mid:" + FormatF(mid) +
                               " initMax:" + FormatF(initMax) + "\n");
    if (mid - min < minStep) {
      if (out.empty() || outTooLarge) {
        err = errorTargetSizePredictSearchNotFound();
      }
      break;
    }
    const double dw = ps * w;
    const double dh = ps * h;
    // Also keeps the conversions below in range: with ps >= 1 both sides
    // are at least 1, so neither exceeds the product.
    if (!(dw * dh <= static_cast<double>(img::kMaxPixels))) {
      char dims_text[700];
      std::snprintf(dims_text, sizeof dims_text, "%.0fx%.0f", dw, dh);
      err = base::Error(std::string("scale search: ") + dims_text +
                        " is above the pixel limit of " +
                        std::to_string(img::kMaxPixels) + " pixels");
      break;
    }
    SearchResult a = changeSize(static_cast<int>(dw), static_cast<int>(dh));
    if (a.err) {
      err = a.err;
      break;
    }
    base::log::PrintDiagnostic(
        "n: " + std::to_string(n) +
        " targetSize: " + std::to_string(targetFileSize) +
        " tolerantSize: " + std::to_string(tolerantSize) + " mid,min,max: " +
        FormatTraceNumber(mid) + " " + FormatTraceNumber(min) + " " +
        FormatTraceNumber(max) + " rs: " + std::to_string(a.size) + "\n");
    const SizeClass c = Classify(a.size, targetFileSize, tolerantSize);
    if (c == SizeClass::kTooLarge) {
      max = mid;
      maxSize = static_cast<double>(a.size);
    } else if (c == SizeClass::kTooSmall) {
      min = mid;
      minSize = static_cast<double>(a.size);
      out = std::move(a.out);
      outTooLarge = false;
    } else {
      out = std::move(a.out);
      outTooLarge = false;
      break;
    }
  }
  if (err && maxSize > 0) {
    err = errorWithSize(*err, static_cast<int64_t>(maxSize));
  }
  return {std::move(out), 0, err};
}

SearchResult jpgResizePreserveExif(const std::string& input,
                                   const std::string& output, int w, int h) {
  auto reader = img::FileReader::Open(input);
  if (!reader) return {"", 0, reader.error()};
  auto resized = thumblib::Resize(input, "", w, h);
  if (!resized) return {"", 0, resized.error()};
  auto source = img::ParseJPGChunksFromReader(*reader);
  if (!source) return {std::move(*resized), 0, source.error()};

  std::string bytes = std::move(*resized);
  std::shared_ptr<img::JPGChunk> exif = source->GetExif();
  // The library writes neither EXIF nor a colour profile; without the
  // profile a wide-gamut photo would be shown in the wrong colours.
  static constexpr std::string_view kIccKey("ICC_PROFILE\0", 12);
  auto is_icc = [](const img::JPGChunk& c) {
    return c.Type() == 0xE2 && std::string_view(c.data).starts_with(kIccKey);
  };
  std::vector<std::shared_ptr<img::JPGChunk>> icc;
  for (const auto& c : source->Chunks) {
    if (is_icc(*c)) icc.push_back(c);
  }
  if (exif || !icc.empty()) {
    auto target = img::ParseJPGChunks(std::move(bytes));
    if (!target) return {"", 0, target.error()};
    if (exif) target->SetFirstApp1(*exif->App1());
    if (!icc.empty()) {
      auto& list = target->Chunks;
      std::erase_if(list, [&](const auto& c) { return is_icc(*c); });
      // After SOI and the APP0/APP1 segments that open the file.
      size_t at = std::min<size_t>(1, list.size());
      while (at < list.size() &&
             (list[at]->Type() == 0xE0 || list[at]->Type() == 0xE1)) {
        ++at;
      }
      list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), icc.begin(),
                  icc.end());
    }
    auto b = target->Bytes();
    if (!b) return {"", 0, b.error()};
    bytes = std::move(*b);
  }
  if (!output.empty()) {
    if (base::MaybeError e = util::WriteWholeFile(output, bytes)) {
      return {std::move(bytes), 0, e};
    }
  }
  return {std::move(bytes), 0, std::nullopt};
}

namespace {

// Requested dimensions beyond what any decoder would take: the resizers
// would allocate for them before a size is known.
bool OverPixelLimit(const CompressOption& option) {
  return option.targetWidth > 0 && option.targetHeight > 0 &&
         int64_t{option.targetWidth} * option.targetHeight > img::kMaxPixels;
}
// The refusal's text as the pipeline has always given it; a direct call of
// CompressTargetSize adds " pixels".
std::string PixelLimitText(const CompressOption& option) {
  return "target dimensions " + std::to_string(option.targetWidth) + "x" +
         std::to_string(option.targetHeight) + " exceed the pixel limit of " +
         std::to_string(img::kMaxPixels);
}

// The scale search of every format: its attempt and its model.
SearchResult FindBestSize(const TargetSizeStrategy& strategy,
                          const std::string& input, const std::string& output,
                          int64_t targetFileSize, int64_t tolerantSize) {
  SearchResult r = targetSizePredictSearch(
      input, targetFileSize, tolerantSize,
      [&](int w, int h) { return strategy.changeSize(input, output, w, h); },
      strategy.predictScale);
  return {std::move(r.out), 0, r.err};
}

// JPEG.

double JpegPredictScale(double sizePercent) {
  return dLinearPow(sizePercent, kJpegModelA, 0, kJpegModelC);
}

SearchResult JpegChangeSize(const std::string& input, const std::string&, int w,
                            int h) {
  const std::string tryOutput = util::SearchAttemptPath(input);
  ScopedRemove remove_try(tryOutput);
  SearchResult r = jpgResizePreserveExif(input, tryOutput, w, h);
  if (r.err) return {std::move(r.out), 0, r.err};
  img::CodecOutput o = img::DoCjpeg(tryOutput, img::DefaultCjpegQuality);
  const auto size = static_cast<int64_t>(o.out.size());
  return {std::move(o.out), size, o.err};
}

SearchResult JpegFindBestQuality(const std::string& input,
                                 int64_t targetFileSize, int64_t tolerantSize,
                                 float min, float max) {
  int64_t maxSize = 0;
  std::string out;
  base::MaybeError err;
  for (;;) {
    const float mid = (min + max) * 0.5f;
    if (mid - min < kQualityMinStep) {
      if (out.empty()) err = errorTargetSizeBinarySearchNotFound();
      break;
    }
    img::CodecOutput o = img::DoCjpeg(input, static_cast<int>(mid));
    const auto n = static_cast<int64_t>(o.out.size());
    if (o.err) {
      err = o.err;
      break;
    }
    base::log::PrintDiagnostic(
        "n: " + std::to_string(n) +
        " targetSize: " + std::to_string(targetFileSize) +
        " tolerantSize: " + std::to_string(tolerantSize) +
        " mid,min,max: " + FormatTraceNumber(mid) + " " +
        FormatTraceNumber(min) + " " + FormatTraceNumber(max) + "\n");
    const SizeClass c = Classify(n, targetFileSize, tolerantSize);
    if (c == SizeClass::kTooLarge) {
      maxSize = n;
      max = mid;
    } else if (c == SizeClass::kTooSmall) {
      out = std::move(o.out);
      min = mid;
    } else {
      out = std::move(o.out);
      break;
    }
  }
  if (err && maxSize > 0) err = errorWithSize(*err, maxSize);
  return {std::move(out), 0, err};
}

SearchResult JpegTryNormalCompress(
    const std::string& input, const std::string& output,
    const std::optional<CompressOption>& option) {
  if (HasDimensions(option)) {
    SearchResult r = jpgResizePreserveExif(input, output, option->targetWidth,
                                           option->targetHeight);
    if (r.err) return {std::move(r.out), 0, r.err};
    img::CodecOutput o = img::DoCjpeg(output, option->initQuality);
    return {std::move(o.out), 0, o.err};
  }
  img::CodecOutput o = img::DoCjpeg(input, img::DefaultCjpegQuality);
  return {std::move(o.out), 0, o.err};
}

// PNG.

double PngPredictScale(double sizePercent) {
  return dLinearPow(sizePercent, kPngModelA, 0, kPngModelC);
}

SearchResult PngChangeSize(const std::string& input, const std::string& output,
                           int w, int h) {
  const std::string& tryOutput = output;
  auto resized = img::ResizePNG(input, tryOutput, w, h);
  if (!resized) return {"", 0, resized.error()};
  img::CodecOutput o = img::CompressPng(tryOutput, tryOutput, input);
  if (o.err) {
    RemoveFile(tryOutput);
    return {"", 0, o.err};
  }
  // The bytes, not the optimiser's printout: the search may settle on an
  // earlier attempt than the last one written here.
  auto bytes = util::ReadWholeFile(tryOutput);
  if (!bytes) {
    RemoveFile(tryOutput);
    return {"", 0, bytes.error()};
  }
  const auto size = static_cast<int64_t>(bytes->size());
  return {std::move(*bytes), size, std::nullopt};
}

SearchResult PngTryNormalCompress(const std::string& input,
                                  const std::string& output,
                                  const std::optional<CompressOption>& option) {
  if (HasDimensions(option)) {
    auto resized = img::ResizePNG(input, output, option->targetWidth,
                                  option->targetHeight);
    if (!resized) return {"", 0, resized.error(), true};
    img::CodecOutput o = img::CompressPng(output, output, input);
    return {std::move(o.out), 0, o.err, true};
  }
  img::CodecOutput o = img::CompressPng(input, output);
  return {std::move(o.out), 0, o.err, true};
}

// GIF.

double GifPredictScale(double sizePercent) {
  return dLinearPow(sizePercent, kGifModelA, 0, kGifModelC);
}

SearchResult GifChangeSize(const std::string& input, const std::string&, int w,
                           int h) {
  img::CodecOutput o = img::DoGifsicle(input, img::GifOption{"", w, h});
  const int64_t size = o.err ? 0 : static_cast<int64_t>(o.out.size());
  return {std::move(o.out), size, o.err};
}

SearchResult GifTryNormalCompress(const std::string& input,
                                  const std::string& output,
                                  const std::optional<CompressOption>& option) {
  if (HasDimensions(option)) {
    img::CodecOutput o = img::DoGifsicle(
        input,
        img::GifOption{output, option->targetWidth, option->targetHeight});
    return {std::move(o.out), 0, o.err, true};
  }
  img::CodecOutput o = img::DoGifsicle(input, std::nullopt);
  return {std::move(o.out), 0, o.err};
}

}  // namespace

const TargetSizeStrategy kJpegTargetSize = {JpegTryNormalCompress,
                                            JpegFindBestQuality,
                                            JpegPredictScale, JpegChangeSize};
const TargetSizeStrategy kPngTargetSize = {PngTryNormalCompress, nullptr,
                                           PngPredictScale, PngChangeSize};
const TargetSizeStrategy kGifTargetSize = {GifTryNormalCompress, nullptr,
                                           GifPredictScale, GifChangeSize};

SearchResult CompressTargetSize(const std::string& input,
                                const std::string& output,
                                int64_t targetFileSize, double tolerance,
                                const std::optional<CompressOption>& option,
                                const TargetSizeStrategy& strategy) {
  if (targetFileSize == 0) return {"", 0, errorTargetSizeRequired()};
  // The dimensions come from the client: refuse what no decoder would take
  // before the resizers allocate for it.
  if (option && OverPixelLimit(*option)) {
    return {"", 0, base::Error(PixelLimitText(*option) + " pixels")};
  }

  SearchResult r = strategy.tryNormalCompress(input, output, option);
  if (r.err) return {std::move(r.out), 0, r.err};

  int64_t size = static_cast<int64_t>(r.out.size());
  if (r.fileWritten) {
    auto n = getFileSize(output);
    if (!n) return {std::move(r.out), 0, n.error()};
    size = *n;
  }
  const auto tolerantSize =
      static_cast<int64_t>(tolerance * static_cast<double>(targetFileSize));

  if (Classify(size, targetFileSize, tolerantSize) == SizeClass::kTooLarge) {
    if (HasDimensions(option)) {
      // The first pass left the resized image at output.
      r = strategy.findBestQuality
              ? strategy.findBestQuality(output, targetFileSize, tolerantSize,
                                         static_cast<float>(option->minQuality),
                                         static_cast<float>(option->maxQuality))
              : SearchResult{"", 0, errorNoQualityFound()};
    } else {
      r = FindBestSize(strategy, input, output, targetFileSize, tolerantSize);
    }
    if (r.err) RemoveFile(output);
  }
  if (!r.err && !r.fileWritten) r.err = util::WriteWholeFile(output, r.out);
  return {std::move(r.out), 0, r.err};
}

SearchResult CompressJPEG(const std::string& input, const std::string& output,
                          int64_t targetFileSize, double tolerance,
                          const std::optional<CompressOption>& option) {
  return CompressTargetSize(input, output, targetFileSize, tolerance, option,
                            kJpegTargetSize);
}

SearchResult CompressPNG(const std::string& input, const std::string& output,
                         int64_t targetFileSize, double tolerance,
                         const std::optional<CompressOption>& option) {
  return CompressTargetSize(input, output, targetFileSize, tolerance, option,
                            kPngTargetSize);
}

SearchResult CompressGif(const std::string& input, const std::string& output,
                         int64_t targetFileSize, double tolerance,
                         const std::optional<CompressOption>& option) {
  return CompressTargetSize(input, output, targetFileSize, tolerance, option,
                            kGifTargetSize);
}

base::MaybeError CompressToRequestedSize(const std::string& format,
                                         const std::string& input,
                                         const std::string& output,
                                         uint64_t requestedSize, uint64_t width,
                                         uint64_t height) {
  const auto targetSize =
      static_cast<int64_t>(static_cast<double>(requestedSize) * kTargetShare);
  CompressOption co;
  co.targetWidth = static_cast<int32_t>(width);
  co.targetHeight = static_cast<int32_t>(height);
  // The search would decode and resample at this size.
  if (OverPixelLimit(co)) return base::Error(PixelLimitText(co));
  if (format == "gif") {
    return CompressGif(input, output, targetSize, kTargetTolerance, co).err;
  }
  if (format == "jpg") {
    co.initQuality = kInitQuality;
    co.minQuality = kMinQuality;
    co.maxQuality = kMaxQuality;
    return CompressJPEG(input, output, targetSize, kTargetTolerance, co).err;
  }
  if (format == "png") {
    return CompressPNG(input, output, targetSize, kTargetTolerance, co).err;
  }
  return errorFormatNotSupported();
}

}  // namespace task
