// EXIF reader: finds the EXIF block of a JPEG (or takes a TIFF file or a raw
// "Exif\0\0" block), decodes its directories, loads the known tags by field
// name and cuts out the JPEG thumbnail stored in IFD1.
//
// Thread safety: the field tables are built once and only read; each call
// works on its own values.
#ifndef EXIF_EXIF_H_
#define EXIF_EXIF_H_

#include <cstdint>
#include <istream>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "exif/tiff.h"

namespace exif {

using FieldName = std::string;
using FieldTable = std::map<uint16_t, FieldName>;

inline const FieldName ExifIFDPointer = "ExifIFDPointer";
inline const FieldName GPSInfoIFDPointer = "GPSInfoIFDPointer";
inline const FieldName InteroperabilityIFDPointer =
    "InteroperabilityIFDPointer";
inline const FieldName ThumbJPEGInterchangeFormat =
    "ThumbJPEGInterchangeFormat";
inline const FieldName ThumbJPEGInterchangeFormatLength =
    "ThumbJPEGInterchangeFormatLength";

const FieldTable& exifFields();
const FieldTable& gpsFields();
const FieldTable& interopFields();
const FieldTable& thumbnailFields();

struct Exif {
  tiff::Tiff Tiff;
  std::map<FieldName, tiff::Tag> main;
  std::string Raw;  // the TIFF block; offsets count from its first byte

  // The tag loaded under name; "exif: tag \"<name>\" is not present".
  base::Result<tiff::Tag> Get(const FieldName& name) const;
  // Adds the entries of dir whose ids are in table to main (later entries
  // replace earlier ones of the same name).
  void LoadTags(const tiff::Dir& dir, const FieldTable& table,
                bool showMissing = false);
  // The thumbnail bytes, a view into Raw.
  base::Result<std::string_view> JpegThumbnail() const;
};

// Decodes a JPEG stream (first APP1 segment), a TIFF stream or a raw EXIF
// block. Sub-directory or parser failures are errors too; the partly loaded
// value is not returned.
base::Result<Exif> Decode(std::istream& in);

// Decode, then JpegThumbnail; the bytes are copied out.
base::Result<std::string> GetThumbnail(std::istream& in);

}  // namespace exif

#endif  // EXIF_EXIF_H_
