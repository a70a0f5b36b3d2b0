#include "exif/exif.h"

namespace exif {

const FieldTable& exifFields() {
  static const FieldTable t;
  return t;
}
const FieldTable& gpsFields() {
  static const FieldTable t;
  return t;
}
const FieldTable& interopFields() {
  static const FieldTable t;
  return t;
}
const FieldTable& thumbnailFields() {
  static const FieldTable t;
  return t;
}
base::Result<tiff::Tag> Exif::Get(const FieldName& name) const {
  return base::Unexpected("not built yet");
}
void Exif::LoadTags(const tiff::Dir& dir, const FieldTable& table,
                    bool showMissing) {}
base::Result<std::string_view> Exif::JpegThumbnail() const {
  return base::Unexpected("not built yet");
}
base::Result<Exif> Decode(std::istream& in) {
  return base::Unexpected("not built yet");
}
base::Result<std::string> GetThumbnail(std::istream& in) {
  return base::Unexpected("not built yet");
}

}  // namespace exif
