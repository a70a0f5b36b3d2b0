#include "web/static_file.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>

#include "platform/files.h"
#include "platform/path_rules.h"
#include "web/http_date.h"

namespace web {
namespace {

struct Signature {
  std::string_view prefix;
  std::string_view type;
};

constexpr Signature kSignatures[] = {
    {"\x89PNG\r\n\x1a\n", "image/png"},
    {"\xff\xd8\xff", "image/jpeg"},
    {"GIF87a", "image/gif"},
    {"GIF89a", "image/gif"},
    {"BM", "image/bmp"},
    {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
    {"%PDF-", "application/pdf"},
};

struct Extension {
  std::string_view ext;
  std::string_view type;
};

constexpr Extension kExtensions[] = {
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".txt", "text/plain; charset=utf-8"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
};

constexpr size_t kSniffBytes = 512;

bool IsBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) ||
         (c >= 0x1c && c <= 0x1f);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

// Digits only, no sign, at most 2^63 - 1.
std::optional<uint64_t> ParseCount(std::string_view s) {
  constexpr uint64_t kMax = (uint64_t{1} << 63) - 1;
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (v > (kMax - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

// A short plain-text answer, as a file server gives for its failures.
void PlainError(HttpResponse& response, http::status status,
                std::string_view text) {
  response.result(status);
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.set("X-Content-Type-Options", "nosniff");
  response.body() = std::string(text) + "\n";
}

std::string Boundary() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(60, '0');
  for (char& c : out) c = kHex[rng() & 15];
  return out;
}

bool IsEntityTag(std::string_view v) {
  return !v.empty() && (v.front() == '"' || v.substr(0, 2) == "W/");
}

std::string_view Header(const HttpRequest& request, http::field f) {
  const auto it = request.find(f);
  return it == request.end() ? std::string_view{} : it->value();
}

bool HasHeader(const HttpRequest& request, http::field f) {
  return request.find(f) != request.end();
}

}  // namespace

std::string_view TypeByExtension(std::string_view path) {
  const std::string_view name = platform::FileNameOf(path);
  const size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) {
    return static_cast<char>(std::tolower(c));
  });
  for (const Extension& e : kExtensions) {
    if (e.ext == ext) return e.type;
  }
  return {};
}

std::string_view SniffContentType(std::string_view head) {
  head = head.substr(0, kSniffBytes);
  for (const Signature& s : kSignatures) {
    if (head.substr(0, s.prefix.size()) == s.prefix) return s.type;
  }
  if (head.size() >= 14 && head.substr(0, 4) == "RIFF" &&
      head.substr(8, 6) == "WEBPVP") {
    return "image/webp";
  }
  for (char c : head) {
    if (IsBinaryByte(static_cast<unsigned char>(c))) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

ParsedRange ParseRange(std::string_view header, uint64_t size) {
  constexpr std::string_view kPrefix = "bytes=";
  if (header.substr(0, kPrefix.size()) != kPrefix) {
    return {ParsedRange::kIgnored, {}};
  }
  header.remove_prefix(kPrefix.size());
  std::vector<ByteRange> ranges;
  while (true) {
    const size_t comma = header.find(',');
    const std::string_view item = Trim(header.substr(0, comma));
    if (!item.empty()) {
      const size_t dash = item.find('-');
      if (dash == std::string_view::npos) return {ParsedRange::kMalformed, {}};
      const std::string_view first = Trim(item.substr(0, dash));
      const std::string_view last = Trim(item.substr(dash + 1));
      if (first.empty()) {
        // The last n bytes; an empty suffix selects nothing.
        const auto n = ParseCount(last);
        if (!n) return {ParsedRange::kMalformed, {}};
        const uint64_t length = std::min(*n, size);
        if (length > 0) ranges.push_back({size - length, length});
      } else {
        const auto start = ParseCount(first);
        if (!start) return {ParsedRange::kMalformed, {}};
        uint64_t end = size == 0 ? 0 : size - 1;
        if (!last.empty()) {
          const auto e = ParseCount(last);
          if (!e || *e < *start) return {ParsedRange::kMalformed, {}};
          end = std::min(*e, end);
        }
        if (*start < size) ranges.push_back({*start, end - *start + 1});
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  if (ranges.empty()) return {ParsedRange::kUnsatisfiable, {}};
  return {ParsedRange::kRanges, std::move(ranges)};
}

std::vector<ByteRange> CoalesceRanges(std::vector<ByteRange> ranges) {
  std::sort(ranges.begin(), ranges.end(),
            [](const ByteRange& a, const ByteRange& b) {
              return a.offset < b.offset;
            });
  std::vector<ByteRange> out;
  for (const ByteRange& r : ranges) {
    if (!out.empty() && r.offset <= out.back().offset + out.back().length) {
      ByteRange& last = out.back();
      last.length = std::max(last.offset + last.length, r.offset + r.length) -
                    last.offset;
    } else {
      out.push_back(r);
    }
  }
  return out;
}

std::string EntityTag(const FileIdentity& id) {
  char tag[96];
  std::snprintf(tag, sizeof tag, "\"%llx-%llx-%llx-%llx.%09lu\"",
                static_cast<unsigned long long>(id.volume),
                static_cast<unsigned long long>(id.file),
                static_cast<unsigned long long>(id.size),
                static_cast<unsigned long long>(id.mtime_seconds),
                static_cast<unsigned long>(id.mtime_nanoseconds));
  return tag;
}

bool EntityTagListMatches(std::string_view list, std::string_view tag,
                          bool weak) {
  if (Trim(list) == "*") return true;
  // Each member is [W/]"opaque"; an opaque part holds no '"', so a comma
  // inside one cannot occur.
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view item = Trim(list.substr(0, comma));
    const bool item_weak = item.substr(0, 2) == "W/";
    if (item_weak) item.remove_prefix(2);
    if (item == tag && (weak || !item_weak)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

void ServeFile(const HttpRequest& request, const std::string& path,
               HttpResponse& response) {
  response.body().clear();
  // noWait: opening a pipe must not wait for a writer. noFollow: a path
  // that has become a symbolic link is not served as what it points to.
  platform::OsResult<platform::File> file = platform::File::OpenForReading(
      path, {.noFollow = true, .noWait = true});
  if (!file) {
    const platform::ErrorKind kind = file.error().kind;
    if (kind == platform::ErrorKind::kNotFound ||
        kind == platform::ErrorKind::kNotFolder ||
        kind == platform::ErrorKind::kIsLink || path.empty()) {
      PlainError(response, http::status::not_found, "404 page not found");
    } else if (kind == platform::ErrorKind::kAccessDenied) {
      PlainError(response, http::status::forbidden, "403 Forbidden");
    } else {
      PlainError(response, http::status::internal_server_error,
                 "500 Internal Server Error");
    }
    return;
  }
  platform::OsResult<platform::FileStatus> st = file->Status();
  if (!st || st->kind != platform::FileKind::kFile) {
    PlainError(response, http::status::not_found, "404 page not found");
    return;
  }
  // From here on the file belongs to the body, which closes it.
  const uint64_t size = static_cast<uint64_t>(st->size);
  // HTTP dates have seconds.
  int64_t mtime_s = st->mtimeNs / 1000000000;
  if (st->mtimeNs % 1000000000 < 0) --mtime_s;
  const std::time_t mtime = static_cast<std::time_t>(mtime_s);
  const bool has_mtime = mtime > 0;
  // The validator that tells apart what Last-Modified cannot: a file
  // replaced within the same second, or by one with an older time.
  const std::string etag = EntityTag(
      {st->device, st->index, size, mtime_s,
       static_cast<uint32_t>(st->mtimeNs - mtime_s * 1000000000)});

  std::string type(TypeByExtension(path));
  if (type.empty()) {
    char head[kSniffBytes];
    platform::OsResult<size_t> n = file->ReadAt(head, sizeof head, 0);
    if (!n) {
      PlainError(response, http::status::internal_server_error,
                 "500 Internal Server Error");
      return;
    }
    type = SniffContentType(std::string_view(head, *n));
  }

  response.set(http::field::etag, etag);
  if (has_mtime) {
    response.set(http::field::last_modified, FormatHttpDate(mtime));
  }

  // Preconditions, in the order HTTP evaluates them: If-Match compares
  // entity tags strongly, If-None-Match weakly.
  auto date_header = [&](http::field f) -> std::optional<std::time_t> {
    if (!has_mtime || !HasHeader(request, f)) return std::nullopt;
    return ParseHttpDate(Header(request, f));
  };
  const bool is_get = request.method() == http::verb::get ||
                      request.method() == http::verb::head;
  bool failed = false;
  if (HasHeader(request, http::field::if_match)) {
    failed = !EntityTagListMatches(Header(request, http::field::if_match), etag,
                                   /*weak=*/false);
  } else if (auto t = date_header(http::field::if_unmodified_since)) {
    failed = mtime > *t;
  }
  if (failed) {
    response.result(http::status::precondition_failed);
    return;
  }
  bool not_modified = false;
  if (HasHeader(request, http::field::if_none_match)) {
    not_modified = EntityTagListMatches(
        Header(request, http::field::if_none_match), etag, /*weak=*/true);
    if (not_modified && !is_get) {
      response.result(http::status::precondition_failed);
      return;
    }
  } else if (is_get) {
    if (auto t = date_header(http::field::if_modified_since)) {
      not_modified = mtime <= *t;
    }
  }
  if (not_modified) {
    response.result(http::status::not_modified);
    return;
  }

  std::string_view range = Header(request, http::field::range);
  if (!range.empty() && HasHeader(request, http::field::if_range)) {
    const std::string_view if_range =
        Trim(Header(request, http::field::if_range));
    bool same;
    if (IsEntityTag(if_range)) {
      same = if_range == etag;  // strong comparison: a weak tag never matches
    } else {
      const auto t = has_mtime ? ParseHttpDate(if_range) : std::nullopt;
      same = t && *t == mtime;
    }
    if (!same) range = {};  // the file changed: send it whole
  }

  response.set(http::field::accept_ranges, "bytes");
  std::vector<ByteRange> ranges{{0, size}};
  ParsedRange parsed{ParsedRange::kIgnored, {}};
  if (!range.empty()) parsed = ParseRange(range, size);
  if (parsed.kind != ParsedRange::kIgnored) {
    if (parsed.kind != ParsedRange::kRanges) {
      response.erase(http::field::accept_ranges);
      if (parsed.kind == ParsedRange::kUnsatisfiable) {
        response.set(http::field::content_range,
                     "bytes */" + std::to_string(size));
        PlainError(response, http::status::range_not_satisfiable,
                   "invalid range: failed to overlap");
      } else {
        PlainError(response, http::status::range_not_satisfiable,
                   "invalid range");
      }
      return;
    }
    // Overlapping and adjacent ranges become one, so no byte is sent
    // twice; a list of many small ranges gets the file itself rather than
    // one part (and one read) each.
    std::vector<ByteRange> merged = CoalesceRanges(std::move(parsed.ranges));
    if (merged.size() <= kMaxRanges) {
      ranges = std::move(merged);
      response.result(http::status::partial_content);
    }
  }

  std::shared_ptr<FileContent> content;
  if (ranges.size() > 1) {
    std::string boundary = Boundary();
    response.set(http::field::content_type,
                 "multipart/byteranges; boundary=" + boundary);
    content = std::make_shared<FileContent>(
        std::move(*file), size, std::move(ranges), type, std::move(boundary));
  } else {
    response.set(http::field::content_type, type);
    if (response.result() == http::status::partial_content) {
      const ByteRange& r = ranges.front();
      response.set(http::field::content_range,
                   "bytes " + std::to_string(r.offset) + "-" +
                       std::to_string(r.offset + r.length - 1) + "/" +
                       std::to_string(size));
    }
    content = std::make_shared<FileContent>(std::move(*file), size,
                                            std::move(ranges));
  }
  response.body().SetFile(std::move(content));
}

}  // namespace web
