// Static-file answers: a file on disk served the way a standard HTTP file
// server serves it.
//
//   200 with the whole file, "Accept-Ranges: bytes", a strong ETag (see
//       EntityTag), Last-Modified and a content type from the file name's
//       extension, else sniffed from the first bytes;
//   304 / 412 for If-None-Match / If-Match (entity-tag lists or "*"), else
//       If-Modified-Since / If-Unmodified-Since;
//   206 for one byte range (Content-Range), multipart/byteranges for
//       several (overlapping and adjacent ones merged, at most kMaxRanges
//       parts, else the whole file), 416 for an unsatisfiable or malformed
//       byte range; a Range of another unit is ignored; If-Range with the
//       entity tag or the date decides whether the Range counts;
//   404 for a missing file, 403 for an unreadable one, 500 for other
//       failures to open it, each with a short plain-text body.
//
// Only regular files are served: a directory, a device or a symbolic link
// gets 404 (no listings, opening never blocks on a pipe, and a path that a
// link has replaced does not show what the link points to). The file is opened
// when the answer is made and streamed from that open descriptor when it is
// written, so a file renamed over or deleted in between still goes out whole
// and unchanged.
//
// Thread safety: every function may run on many threads at once.
#ifndef WEB_STATIC_FILE_H_
#define WEB_STATIC_FILE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/http.h"

namespace web {

// Fills `response` with the answer to `request` for the file at `path`.
void ServeFile(const HttpRequest& request, const std::string& path,
               HttpResponse& response);

// The content type for the extension of the file name in `path` (letter
// case ignored), or "" when the extension is unknown or there is none.
std::string_view TypeByExtension(std::string_view path);

// The content type of content beginning with `head` (up to 512 bytes):
// image signatures first, then text or "application/octet-stream".
std::string_view SniffContentType(std::string_view head);

// The outcome of parsing a Range header against a file of `size` bytes.
// A unit other than "bytes" (the name compared exactly) is not understood,
// and such a header is ignored.
struct ParsedRange {
  enum Kind { kIgnored, kMalformed, kUnsatisfiable, kRanges } kind;
  std::vector<ByteRange> ranges;  // kRanges: at least one, none empty
};
ParsedRange ParseRange(std::string_view header, uint64_t size);

// The most parts a multipart/byteranges answer has, after merging.
inline constexpr size_t kMaxRanges = 16;

// `ranges` in ascending order with overlapping and adjacent ones merged.
std::vector<ByteRange> CoalesceRanges(std::vector<ByteRange> ranges);

// What identifies one version of a file: volume (device), file (inode),
// size and modification time to the nanosecond.
struct FileIdentity {
  uint64_t volume;
  uint64_t file;
  uint64_t size;
  int64_t mtime_seconds;
  uint32_t mtime_nanoseconds;
};

// The strong entity tag of that version, quoted. A file renamed over
// another, or rewritten, gets another tag even within the same second.
std::string EntityTag(const FileIdentity& id);

// True when the field value `list` ("*", or entity tags separated by
// commas) matches `tag`: with weak comparison "W/" prefixes are ignored,
// with strong comparison a weak tag matches nothing.
bool EntityTagListMatches(std::string_view list, std::string_view tag,
                          bool weak);

}  // namespace web

#endif  // WEB_STATIC_FILE_H_
