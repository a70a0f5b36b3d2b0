#include "exif/exif.h"

#include <cstdio>
#include <iterator>
#include <vector>

namespace exif {

namespace {

constexpr uint8_t kJpegApp1 = 0xE1;

// Load stages of the sub-directories, in the order they are loaded.
enum tiffError { loadExif = 0, loadGPS = 1, loadInteroperability = 2 };

const char* stagePrefix(tiffError stage) {
  switch (stage) {
    case loadExif:
      return "loading EXIF sub-IFD";
    case loadGPS:
      return "loading GPS sub-IFD";
    case loadInteroperability:
      return "loading Interoperability sub-IFD";
  }
  return "";
}

// Text in double quotes with escapes for quotes, backslashes and
// non-printable bytes.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          char buf[5];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Reads exactly n bytes; the error text tells whether nothing ("EOF") or
// only part ("unexpected EOF") arrived.
base::MaybeError ReadExactly(std::istream& in, char* buf, size_t n,
                             size_t* got = nullptr) {
  in.read(buf, static_cast<std::streamsize>(n));
  const auto k = static_cast<size_t>(in.gcount());
  if (got) *got = k;
  if (k == n) return std::nullopt;
  return base::Error(k == 0 ? "EOF" : "unexpected EOF");
}

struct appSec {
  uint8_t marker = 0;
  std::string data;
};

// Bytes already taken from a stream, then the rest of the stream.
class ByteSource {
 public:
  ByteSource(std::string_view prefix, std::istream& in)
      : prefix_(prefix), buf_(in.rdbuf()) {}
  // The next byte, or -1 at the end of the data.
  int Get() {
    if (pos_ < prefix_.size()) return static_cast<uint8_t>(prefix_[pos_++]);
    if (buf_ == nullptr) return -1;
    const auto c = buf_->sbumpc();
    return c == std::char_traits<char>::eof() ? -1 : static_cast<uint8_t>(c);
  }

 private:
  std::string_view prefix_;
  size_t pos_ = 0;
  std::streambuf* buf_;
};

// The payload of the first marker-byte pair 0xFF <marker> in the stream, as
// raw bytes, not as segment structure.
base::Result<appSec> FindAppSec(ByteSource& src, uint8_t marker) {
  appSec sec;
  sec.marker = marker;
  while (true) {
    // Up to and including the next 0xFF.
    int c;
    do {
      c = src.Get();
      if (c < 0) return base::Unexpected("EOF");
    } while (c != 0xFF);
    const int m = src.Get();
    if (m < 0) return base::Unexpected("EOF");
    if (m != marker) continue;
    const int hi = src.Get();
    if (hi < 0) return base::Unexpected("EOF");
    const int lo = src.Get();
    if (lo < 0) return base::Unexpected("unexpected EOF");
    const int length = (hi << 8) | lo;
    // A length that cannot even count itself holds no payload: keep looking.
    if (length <= 2) continue;
    const size_t size = static_cast<size_t>(length - 2);
    sec.data.reserve(size);
    while (sec.data.size() < size) {
      const int b = src.Get();
      if (b < 0) return base::Unexpected("unexpected EOF");
      sec.data.push_back(static_cast<char>(b));
    }
    return sec;
  }
}

const FieldTable& TableFor(tiffError stage) {
  switch (stage) {
    case loadExif:
      return exifFields();
    case loadGPS:
      return gpsFields();
    case loadInteroperability:
      return interopFields();
  }
  return exifFields();
}

const FieldName& PointerFor(tiffError stage) {
  switch (stage) {
    case loadExif:
      return ExifIFDPointer;
    case loadGPS:
      return GPSInfoIFDPointer;
    case loadInteroperability:
      return InteroperabilityIFDPointer;
  }
  return ExifIFDPointer;
}

// Loads the sub-directory a pointer tag names, if the tag is there.
base::MaybeError LoadSubDir(Exif& x, const FieldName& ptr,
                            const FieldTable& table) {
  auto it = x.main.find(ptr);
  if (it == x.main.end() || it->second.format != tiff::IntVal) {
    return std::nullopt;
  }
  auto offset = it->second.Int64(0);
  if (!offset) return std::nullopt;
  if (*offset < 0) {
    return base::Error("exif: seek to sub-IFD " + ptr +
                       " failed: negative position");
  }
  // An offset past the end leaves the reader at the end, so the directory
  // read fails there.
  tiff::Reader r(x.Raw, static_cast<size_t>(std::min<int64_t>(
                            *offset, static_cast<int64_t>(x.Raw.size()))));
  auto d = tiff::DecodeDir(r, x.Tiff.Order);
  if (!d) {
    return base::Error("exif: sub-IFD " + ptr +
                       " decode failed: " + d.error().text());
  }
  x.LoadTags(d->dir, table);
  return std::nullopt;
}

// The standard parser: IFD0, the thumbnail tags of IFD1, then the Exif, GPS
// and Interoperability sub-directories. Sets *is_stage_error when the error
// is the table of sub-directory failures.
base::MaybeError LoadStd(Exif& x, bool* is_stage_error) {
  *is_stage_error = false;
  if (x.Tiff.Dirs.empty()) return base::Error("Invalid exif data");
  x.LoadTags(x.Tiff.Dirs[0], exifFields());
  if (x.Tiff.Dirs.size() > 1) x.LoadTags(x.Tiff.Dirs[1], thumbnailFields());
  std::vector<std::string> texts;
  for (tiffError stage : {loadExif, loadGPS, loadInteroperability}) {
    if (auto err = LoadSubDir(x, PointerFor(stage), TableFor(stage))) {
      texts.push_back(std::string(stagePrefix(stage)) + ": " + err->text() +
                      "\n");
    }
  }
  if (texts.empty()) return std::nullopt;
  std::string all;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) all += "\n";
    all += texts[i];
  }
  *is_stage_error = true;
  return base::Error(all);
}

base::Result<Exif> finish(std::string raw) {
  auto t = tiff::Decode(std::string_view(raw));
  if (!t) {
    return base::Unexpected("exif: decode failed (" + t.error().text() + ") ");
  }
  Exif x;
  x.Tiff = std::move(*t);
  x.Raw = std::move(raw);
  // The list of field parsers holds the standard parser only.
  constexpr int kParser = 0;
  bool stage_error = false;
  if (auto err = LoadStd(x, &stage_error)) {
    if (stage_error) return base::Unexpected(*err);
    return base::Unexpected("exif: parser " + std::to_string(kParser) +
                            " failed (" + err->text() + ")");
  }
  return x;
}

}  // namespace

const FieldTable& exifFields() {
  static const FieldTable t = {
      {0x0100, "ImageWidth"},
      {0x0101, "ImageLength"},
      {0x0102, "BitsPerSample"},
      {0x0103, "Compression"},
      {0x0106, "PhotometricInterpretation"},
      {0x0112, "Orientation"},
      {0x0115, "SamplesPerPixel"},
      {0x011C, "PlanarConfiguration"},
      {0x0212, "YCbCrSubSampling"},
      {0x0213, "YCbCrPositioning"},
      {0x011A, "XResolution"},
      {0x011B, "YResolution"},
      {0x0128, "ResolutionUnit"},
      {0x0132, "DateTime"},
      {0x010E, "ImageDescription"},
      {0x010F, "Make"},
      {0x0110, "Model"},
      {0x0131, "Software"},
      {0x013B, "Artist"},
      {0x8298, "Copyright"},
      {0x9C9B, "XPTitle"},
      {0x9C9C, "XPComment"},
      {0x9C9D, "XPAuthor"},
      {0x9C9E, "XPKeywords"},
      {0x9C9F, "XPSubject"},
      {0x8769, "ExifIFDPointer"},
      {0x8825, "GPSInfoIFDPointer"},
      {0xA005, "InteroperabilityIFDPointer"},
      {0x9000, "ExifVersion"},
      {0xA000, "FlashpixVersion"},
      {0xA001, "ColorSpace"},
      {0x9101, "ComponentsConfiguration"},
      {0x9102, "CompressedBitsPerPixel"},
      {0xA002, "PixelXDimension"},
      {0xA003, "PixelYDimension"},
      {0x927C, "MakerNote"},
      {0x9286, "UserComment"},
      {0xA004, "RelatedSoundFile"},
      {0x9003, "DateTimeOriginal"},
      {0x9004, "DateTimeDigitized"},
      {0x9290, "SubSecTime"},
      {0x9291, "SubSecTimeOriginal"},
      {0x9292, "SubSecTimeDigitized"},
      {0xA420, "ImageUniqueID"},
      {0x829A, "ExposureTime"},
      {0x829D, "FNumber"},
      {0x8822, "ExposureProgram"},
      {0x8824, "SpectralSensitivity"},
      {0x8827, "ISOSpeedRatings"},
      {0x8828, "OECF"},
      {0x9201, "ShutterSpeedValue"},
      {0x9202, "ApertureValue"},
      {0x9203, "BrightnessValue"},
      {0x9204, "ExposureBiasValue"},
      {0x9205, "MaxApertureValue"},
      {0x9206, "SubjectDistance"},
      {0x9207, "MeteringMode"},
      {0x9208, "LightSource"},
      {0x9209, "Flash"},
      {0x920A, "FocalLength"},
      {0x9214, "SubjectArea"},
      {0xA20B, "FlashEnergy"},
      {0xA20C, "SpatialFrequencyResponse"},
      {0xA20E, "FocalPlaneXResolution"},
      {0xA20F, "FocalPlaneYResolution"},
      {0xA210, "FocalPlaneResolutionUnit"},
      {0xA214, "SubjectLocation"},
      {0xA215, "ExposureIndex"},
      {0xA217, "SensingMethod"},
      {0xA300, "FileSource"},
      {0xA301, "SceneType"},
      {0xA302, "CFAPattern"},
      {0xA401, "CustomRendered"},
      {0xA402, "ExposureMode"},
      {0xA403, "WhiteBalance"},
      {0xA404, "DigitalZoomRatio"},
      {0xA405, "FocalLengthIn35mmFilm"},
      {0xA406, "SceneCaptureType"},
      {0xA407, "GainControl"},
      {0xA408, "Contrast"},
      {0xA409, "Saturation"},
      {0xA40A, "Sharpness"},
      {0xA40B, "DeviceSettingDescription"},
      {0xA40C, "SubjectDistanceRange"},
      {0xA433, "LensMake"},
      {0xA434, "LensModel"},
  };
  return t;
}

const FieldTable& gpsFields() {
  static const FieldTable t = [] {
    static const char* const kNames[] = {
        "GPSVersionID",       "GPSLatitudeRef",
        "GPSLatitude",        "GPSLongitudeRef",
        "GPSLongitude",       "GPSAltitudeRef",
        "GPSAltitude",        "GPSTimeStamp",
        "GPSSatelites",       "GPSStatus",
        "GPSMeasureMode",     "GPSDOP",
        "GPSSpeedRef",        "GPSSpeed",
        "GPSTrackRef",        "GPSTrack",
        "GPSImgDirectionRef", "GPSImgDirection",
        "GPSMapDatum",        "GPSDestLatitudeRef",
        "GPSDestLatitude",    "GPSDestLongitudeRef",
        "GPSDestLongitude",   "GPSDestBearingRef",
        "GPSDestBearing",     "GPSDestDistanceRef",
        "GPSDestDistance",    "GPSProcessingMethod",
        "GPSAreaInformation", "GPSDateStamp",
        "GPSDifferential"};
    FieldTable m;
    for (uint16_t i = 0; i < std::size(kNames); ++i) m[i] = kNames[i];
    return m;
  }();
  return t;
}

const FieldTable& interopFields() {
  static const FieldTable t = {{0x0001, "InteroperabilityIndex"}};
  return t;
}

const FieldTable& thumbnailFields() {
  static const FieldTable t = {{0x0201, ThumbJPEGInterchangeFormat},
                               {0x0202, ThumbJPEGInterchangeFormatLength}};
  return t;
}

base::Result<tiff::Tag> Exif::Get(const FieldName& name) const {
  auto it = main.find(name);
  if (it == main.end()) {
    return base::Unexpected("exif: tag " + Quote(name) + " is not present");
  }
  return it->second;
}

void Exif::LoadTags(const tiff::Dir& dir, const FieldTable& table,
                    bool showMissing) {
  for (const tiff::Tag& tag : dir.Tags) {
    auto it = table.find(tag.Id);
    if (it != table.end()) {
      main[it->second] = tag;
    } else if (showMissing) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "UnknownTag_0x%04x", tag.Id);
      main[buf] = tag;
    }
  }
}

base::Result<std::string_view> Exif::JpegThumbnail() const {
  auto offset_tag = Get(ThumbJPEGInterchangeFormat);
  if (!offset_tag) return base::Unexpected(offset_tag.error());
  auto start = offset_tag->Int(0);
  if (!start) return base::Unexpected(start.error());
  auto length_tag = Get(ThumbJPEGInterchangeFormatLength);
  if (!length_tag) return base::Unexpected(length_tag.error());
  auto length = length_tag->Int(0);
  if (!length) return base::Unexpected(length.error());
  if (*start < 0 || *length < 0 ||
      static_cast<uint64_t>(*start) + static_cast<uint64_t>(*length) >
          Raw.size()) {
    return base::Unexpected("exif: thumbnail range " + std::to_string(*start) +
                            "+" + std::to_string(*length) +
                            " lies outside the " + std::to_string(Raw.size()) +
                            "-byte block");
  }
  return std::string_view(Raw).substr(static_cast<size_t>(*start),
                                      static_cast<size_t>(*length));
}

base::Result<Exif> Decode(std::istream& in) {
  char head[4];
  size_t got = 0;
  if (auto err = ReadExactly(in, head, 4, &got)) {
    return base::Unexpected("exif: error reading 4 byte header, got " +
                            std::to_string(got) + ", " + err->text());
  }
  const std::string_view h(head, 4);
  if (h == "Exif") {
    char rest[2];
    if (ReadExactly(in, rest, 2)) {
      return base::Unexpected("exif: unexpected raw exif header read error");
    }
    const std::string header = std::string(h) + std::string(rest, 2);
    const std::string want("Exif\0\0", 6);
    if (header != want) {
      return base::Unexpected("exif: unexpected raw exif header; got " +
                              Quote(header) + ", want " + Quote(want));
    }
    std::string raw{std::istreambuf_iterator<char>(in),
                    std::istreambuf_iterator<char>()};
    if (in.bad())
      return base::Unexpected(
          "exif: decode failed (tiff: could not read data) ");
    return finish(std::move(raw));
  }
  if (h == std::string_view("II\x2A\x00", 4) ||
      h == std::string_view("MM\x00\x2A", 4)) {
    std::string raw(h);
    raw.append(std::istreambuf_iterator<char>(in),
               std::istreambuf_iterator<char>());
    if (in.bad())
      return base::Unexpected(
          "exif: decode failed (tiff: could not read data) ");
    return finish(std::move(raw));
  }
  // A JPEG: the 4 bytes read belong to the segment search too.
  ByteSource src(h, in);
  auto sec = FindAppSec(src, kJpegApp1);
  if (!sec) return base::Unexpected(sec.error());
  const std::string_view payload = sec->data;
  if (payload.size() < 6 ||
      payload.substr(0, 6) != std::string_view("Exif\0\0", 6)) {
    return base::Unexpected("exif: failed to find exif intro marker");
  }
  return finish(std::string(payload.substr(6)));
}

base::Result<std::string> GetThumbnail(std::istream& in) {
  auto x = Decode(in);
  if (!x) return base::Unexpected(x.error());
  auto thumb = x->JpegThumbnail();
  if (!thumb) return base::Unexpected(thumb.error());
  return std::string(*thumb);
}

}  // namespace exif
