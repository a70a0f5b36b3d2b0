#include "exif/tiff.h"

namespace tiff {

const base::Error ErrShortReadTagValue("tiff: short read of tag value");

uint32_t TypeSize(uint16_t type) { return 0; }
std::string TypeName(uint16_t type) { return ""; }
std::string FormatName(Format f) { return ""; }
bool Reader::ReadBytes(size_t n, std::string_view* out) { return false; }
base::Result<int> Tag::Int(int i) const {
  return base::Unexpected("not built yet");
}
base::Result<int64_t> Tag::Int64(int i) const {
  return base::Unexpected("not built yet");
}
base::Result<Tag> DecodeTag(Reader& r, ByteOrder order) {
  return base::Unexpected("not built yet");
}
base::Result<DirAndNext> DecodeDir(Reader& r, ByteOrder order) {
  return base::Unexpected("not built yet");
}
base::Result<Tiff> Decode(std::string_view data) {
  return base::Unexpected("not built yet");
}
base::Result<Tiff> Decode(std::istream& in) {
  return base::Unexpected("not built yet");
}

}  // namespace tiff
