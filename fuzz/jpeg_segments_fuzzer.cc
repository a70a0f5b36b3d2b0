// Parses arbitrary bytes as JPEG segments, runs every edit the service makes
// and writes the result, checking what the segment model promises:
//  - a parse followed by a write without edits gives back the input bytes;
//  - every length field equals its payload length + 2 (16 bits), or is empty
//    for a segment without payload, before and after the edits;
//  - what is written after the edits parses back into the same segments;
//  - removing the thumbnail keeps every EXIF tag other than the thumbnail's,
//    as the EXIF reader sees them.
// A broken promise aborts, so that it is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "exif/exif.h"
#include "img/jpeg_segments.h"

namespace {

[[noreturn]] void Violated(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "segment model property violated: %s%s%s\n", what,
               detail.empty() ? "" : ": ", detail.c_str());
  std::abort();
}

bool IsExif(const img::JPGChunk& c) {
  auto a = c.App1();
  return a && a->Key == "Exif";
}

void CheckLengthFields(const img::JPGChunks& parsed) {
  for (const auto& c : parsed.Chunks) {
    if (c->length.empty()) continue;
    const uint32_t want = static_cast<uint32_t>(c->data.size() + 2) & 0xFFFF;
    const uint32_t got = (uint32_t{static_cast<uint8_t>(c->length[0])} << 8) |
                         static_cast<uint8_t>(c->length[1]);
    if (c->length.size() != 2 || got != want) {
      Violated("length field does not match the payload");
    }
  }
}

// The tags the EXIF reader loads from the TIFF block of an EXIF segment
// payload (IFD0 and its sub-directories), without the thumbnail's; nullopt
// when the reader refuses the block, or when it stops inside IFD0 at an entry
// it cannot decode: it then reads the next-directory offset from inside that
// entry, so its walk and the segment model's part ways by design.
std::optional<std::map<exif::FieldName, tiff::Tag>> ExifTags(
    std::string payload) {
  if (payload.size() < 6) return std::nullopt;
  std::istringstream in(std::string("Exif\0\0", 6) + payload.substr(6));
  auto e = exif::Decode(in);
  if (!e || e->Tiff.Dirs.empty()) return std::nullopt;
  auto t =
      img::parseTiff(std::span<char>(payload.data() + 6, payload.size() - 6));
  if (!t || e->Tiff.Dirs[0].Tags.size() != t->Ifds[0].TagCount) {
    return std::nullopt;
  }
  e->main.erase(exif::ThumbJPEGInterchangeFormat);
  e->main.erase(exif::ThumbJPEGInterchangeFormatLength);
  return std::move(e->main);
}

// The payload with only IFD0's link to IFD1 cleared: the one change that
// removing the thumbnail must make besides cutting the block. (A crafted tag
// whose value overlaps that link changes with it.)
std::string Unlinked(std::string payload) {
  if (payload.size() < 6) return payload;
  auto t =
      img::parseTiff(std::span<char>(payload.data() + 6, payload.size() - 6));
  if (t && t->Ifds.size() >= 2) (void)t->Ifds[0].SetNextIfdOffset(0);
  return payload;
}

bool SameTag(const tiff::Tag& a, const tiff::Tag& b) {
  return a.Id == b.Id && a.Type == b.Type && a.Count == b.Count &&
         a.Val == b.Val && a.intVals == b.intVals && a.ratVals == b.ratVals &&
         a.strVal == b.strVal && a.format == b.format;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::cout.setstate(std::ios::failbit);  // the "get exif" lines
  const std::string input(reinterpret_cast<const char*>(data), size);

  // Parse and write back unchanged.
  {
    auto parsed = img::ParseJPGChunks(input);
    if (!parsed) return 0;
    CheckLengthFields(*parsed);
    auto out = parsed->Bytes();
    if (!out) Violated("a memory reader failed");
    if (*out != input) Violated("parse and write changed the bytes");
  }

  auto parsed = img::ParseJPGChunks(input);
  if (!parsed) Violated("a second parse of the same bytes failed");
  auto exif = parsed->GetExif();

  // Each readable EXIF segment's payload, and the tags read from it with
  // IFD0's link to IFD1 already cleared. A segment that removal leaves
  // untouched keeps its tags trivially; one that it cuts must keep these.
  struct Before {
    std::shared_ptr<img::JPGChunk> chunk;
    std::string payload;
    std::map<exif::FieldName, tiff::Tag> tags;
  };
  std::vector<Before> before;
  for (const auto& c : parsed->Chunks) {
    if (!IsExif(*c) || !ExifTags(c->data)) continue;
    if (auto tags = ExifTags(Unlinked(c->data))) {
      before.push_back({c, c->data, std::move(*tags)});
    }
  }

  parsed->StripXMP();
  (void)parsed->StripThumbnail();
  CheckLengthFields(*parsed);
  for (const Before& b : before) {
    if (b.chunk->data == b.payload) continue;
    auto after = ExifTags(b.chunk->data);
    if (!after) {
      Violated("removing the thumbnail made the EXIF block unreadable");
    }
    if (after->size() != b.tags.size()) {
      Violated("removing the thumbnail changed the EXIF tag list");
    }
    for (const auto& [name, tag] : b.tags) {
      auto it = after->find(name);
      if (it == after->end() || !SameTag(tag, it->second)) {
        Violated("removing the thumbnail changed an EXIF tag", name);
      }
    }
  }

  (void)parsed->GetFirstApp1();
  if (!parsed->Chunks.empty()) {
    img::APP1 app1{"Exif",
                   exif ? exif->Data().substr(0, 200) : std::string("x")};
    parsed->SetFirstApp1(app1);
    parsed->SetFirstTIQApp1(app1);
  }
  CheckLengthFields(*parsed);
  for (const auto& c : parsed->Chunks) (void)c->String();
  auto out = parsed->Bytes();
  if (!out) Violated("a memory reader failed");

  // What was written reads back as the segments that were written.
  auto again = img::ParseJPGChunks(*out);
  if (!again) Violated("the edited output does not parse");
  if (again->Data() != parsed->Data()) {
    Violated("the edited output parses into other segments");
  }
  return 0;
}
