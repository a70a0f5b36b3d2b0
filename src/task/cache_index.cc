#include "task/cache_index.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "platform/files.h"
#include "platform/folder_walk.h"
#include "platform/path_rules.h"
#include "task/cache_names.h"
#include "util/files.h"

namespace task {
namespace {

uint32_t Fnv1a(std::string_view bytes) {
  uint32_t h = 2166136261u;
  for (char c : bytes) {
    h ^= static_cast<uint8_t>(c);
    h *= 16777619u;
  }
  return h;
}

constexpr char kHex[] = "0123456789abcdef";

std::string SumText(std::string_view bytes) {
  uint32_t h = Fnv1a(bytes);
  std::string s(8, '0');
  for (int i = 7; i >= 0; --i, h >>= 4) s[i] = kHex[h & 15];
  return s;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::vector<std::string_view> SplitBlanks(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    size_t blank = line.find(' ', start);
    fields.push_back(line.substr(start, blank - start));
    if (blank == std::string_view::npos) return fields;
    start = blank + 1;
  }
}

// A decimal number, the whole field.
template <typename T>
bool ParseNumber(std::string_view field, T* out) {
  if (field.empty()) return false;
  auto [end, ec] =
      std::from_chars(field.data(), field.data() + field.size(), *out, 10);
  return ec == std::errc() && end == field.data() + field.size();
}

void AppendId(std::string* line, const util::FileId& id) {
  *line += ' ' + std::to_string(id.dev) + ' ' + std::to_string(id.ino) + ' ' +
           std::to_string(id.size) + ' ' + std::to_string(id.mtimeNs);
}

bool ParseId(const std::vector<std::string_view>& f, size_t at,
             util::FileId* id) {
  return ParseNumber(f[at], &id->dev) && ParseNumber(f[at + 1], &id->ino) &&
         ParseNumber(f[at + 2], &id->size) && id->size >= -1 &&
         ParseNumber(f[at + 3], &id->mtimeNs);
}

const char* TypeWord(IndexRecord::Type type) {
  switch (type) {
    case IndexRecord::Type::kKept:
      return "kept";
    case IndexRecord::Type::kPlaced:
      return "placed";
    case IndexRecord::Type::kRestored:
      return "restored";
    case IndexRecord::Type::kDropped:
      return "dropped";
  }
  return "?";
}

// Records of one file, in order, each with its line (with its line feed)
// when lines is given, and what was wrong with it.
void ReadIndexFile(const std::string& path, const std::string& fileName,
                   std::vector<IndexRecord>* records,
                   std::vector<std::string>* lines,
                   std::vector<std::string>* problems) {
  base::Result<std::string> bytes = util::ReadWholeFile(path);
  if (!bytes) {
    // Gone since the folder was listed: a compaction removed it, and only
    // records of kept files that are gone as well.
    auto st = platform::LinkStatus(path);
    if (!st && st.error().kind == platform::ErrorKind::kNotFound) return;
    problems->push_back(bytes.error().text());
    return;
  }
  std::string_view rest = *bytes;
  // A run writes and flushes the header before any kept file relies on the
  // index, so a file that is only the start of a header was torn by a kill
  // while its run made it, and held nothing. Any other file without a whole
  // line was cut short or overwritten. (An emptied or cut index shows in
  // the kept files no record names any more: CacheIndex::unrecorded.)
  if (rest.find('\n') == std::string_view::npos) {
    if (!kIndexHeader.starts_with(rest)) {
      problems->push_back(fileName +
                          ": no whole line (cut short or overwritten), its "
                          "records are lost");
    }
    return;
  }
  size_t lineNo = 0;
  while (true) {
    size_t end = rest.find('\n');
    // A line without its line feed was torn by a kill; it never counted.
    if (end == std::string_view::npos) return;
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    ++lineNo;
    if (lineNo == 1) {
      if (line != kIndexHeader) {
        problems->push_back(fileName +
                            ": not an index of this version, skipped");
        return;
      }
      continue;
    }
    std::optional<IndexRecord> record = ParseIndexRecord(line);
    if (!record) {
      problems->push_back(fileName + " line " + std::to_string(lineNo) +
                          ": damaged record, skipped");
      continue;
    }
    records->push_back(std::move(*record));
    if (lines) lines->emplace_back(line.data(), line.size() + 1);
  }
}

}  // namespace

std::string EncodeIndexPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    auto b = static_cast<uint8_t>(c);
    if (b > ' ' && b < 0x7f && b != '%') {
      out += c;
    } else {
      out += '%';
      out += "0123456789ABCDEF"[b >> 4];
      out += "0123456789ABCDEF"[b & 15];
    }
  }
  return out;
}

std::optional<std::string> DecodeIndexPath(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    auto b = static_cast<uint8_t>(text[i]);
    if (b == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = HexValue(text[i + 1]);
      int lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      auto decoded = static_cast<uint8_t>(hi * 16 + lo);
      // Only the form EncodeIndexPath gives: one spelling per path.
      if (decoded > ' ' && decoded < 0x7f && decoded != '%') {
        return std::nullopt;
      }
      out += static_cast<char>(decoded);
      i += 2;
    } else if (b > ' ' && b < 0x7f) {
      out += text[i];
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::string FormatIndexRecord(const IndexRecord& r) {
  std::string line = TypeWord(r.type);
  line += ' ' + std::to_string(r.timeNs) + ' ' + r.name;
  switch (r.type) {
    case IndexRecord::Type::kKept:
      line += r.kind == KeptKind::kBackup ? " backup" : " replaced";
      AppendId(&line, r.id);
      line += ' ' + EncodeIndexPath(r.imagePath);
      break;
    case IndexRecord::Type::kPlaced:
    case IndexRecord::Type::kRestored:
      AppendId(&line, r.id);
      break;
    case IndexRecord::Type::kDropped:
      break;
  }
  std::string sum = SumText(line);
  line += ' ' + sum + '\n';
  return line;
}

std::optional<IndexRecord> ParseIndexRecord(std::string_view line) {
  if (line.size() < 9 || line[line.size() - 9] != ' ') return std::nullopt;
  std::string_view body = line.substr(0, line.size() - 9);
  if (line.substr(line.size() - 8) != SumText(body)) return std::nullopt;
  std::vector<std::string_view> f = SplitBlanks(body);
  IndexRecord r;
  size_t fields;
  if (f[0] == "kept") {
    r.type = IndexRecord::Type::kKept;
    fields = 9;
  } else if (f[0] == "placed") {
    r.type = IndexRecord::Type::kPlaced;
    fields = 7;
  } else if (f[0] == "restored") {
    r.type = IndexRecord::Type::kRestored;
    fields = 7;
  } else if (f[0] == "dropped") {
    r.type = IndexRecord::Type::kDropped;
    fields = 3;
  } else {
    return std::nullopt;
  }
  if (f.size() != fields || !ParseNumber(f[1], &r.timeNs) ||
      !IsKeptName(f[2])) {
    return std::nullopt;
  }
  r.name = f[2];
  switch (r.type) {
    case IndexRecord::Type::kKept: {
      if (f[3] == "backup") {
        r.kind = KeptKind::kBackup;
      } else if (f[3] == "replaced") {
        r.kind = KeptKind::kReplaced;
      } else {
        return std::nullopt;
      }
      if (!ParseId(f, 4, &r.id)) return std::nullopt;
      std::optional<std::string> path = DecodeIndexPath(f[8]);
      if (!path) return std::nullopt;
      r.imagePath = std::move(*path);
      break;
    }
    case IndexRecord::Type::kPlaced:
    case IndexRecord::Type::kRestored:
      if (!ParseId(f, 3, &r.id)) return std::nullopt;
      break;
    case IndexRecord::Type::kDropped:
      break;
  }
  return r;
}

base::Result<CacheIndex> ReadCacheIndex(const std::string& backupDir) {
  base::Result<CacheIndexFiles> files = ReadCacheIndexFiles(backupDir);
  if (!files) return base::Unexpected(files.error());
  return std::move(files->index);
}

base::Result<CacheIndexFiles> ReadCacheIndexFiles(
    const std::string& backupDir) {
  CacheIndexFiles read;
  CacheIndex& index = read.index;
  platform::OsResult<platform::FolderListing> listing =
      platform::Folder::Open(backupDir, false).and_then([](platform::Folder f) {
        return f.Read();
      });
  if (!listing) {
    if (listing.error().kind == platform::ErrorKind::kNotFound) return read;
    return base::Unexpected("list " + backupDir + ": " + listing.error().text);
  }
  std::vector<std::string> files;
  std::vector<std::string> kept;
  for (std::string& name : listing->names) {
    if (IsIndexName(name))
      files.push_back(std::move(name));
    else if (IsKeptName(name))
      kept.push_back(std::move(name));
  }
  // Names sort by run start, then by the run's counter.
  std::sort(files.begin(), files.end());
  std::vector<IndexRecord> records;
  for (const std::string& name : files) {
    IndexFile& file = read.files.emplace_back();
    file.name = name;
    std::vector<IndexRecord> own;
    ReadIndexFile(platform::JoinPath(backupDir, name), name, &own, &file.lines,
                  &file.problems);
    file.records = own;
    records.insert(records.end(), own.begin(), own.end());
    index.problems.insert(index.problems.end(), file.problems.begin(),
                          file.problems.end());
  }
  read.keptFiles = kept;
  std::sort(read.keptFiles.begin(), read.keptFiles.end());
  std::stable_sort(records.begin(), records.end(),
                   [](const IndexRecord& a, const IndexRecord& b) {
                     return a.timeNs < b.timeNs;
                   });
  std::map<std::string, size_t> byName;
  for (const IndexRecord& r : records) {
    if (r.type != IndexRecord::Type::kKept) continue;
    if (!byName.emplace(r.name, index.entries.size()).second) {
      index.problems.push_back(r.name +
                               ": kept twice, the later record skipped");
      continue;
    }
    KeptEntry e;
    e.name = r.name;
    e.kind = r.kind;
    e.imagePath = r.imagePath;
    e.keptAtNs = r.timeNs;
    e.source = r.id;
    index.entries.push_back(std::move(e));
  }
  // Later records win; records of files whose kept record is lost say
  // nothing that could be acted on.
  for (const IndexRecord& r : records) {
    auto found = byName.find(r.name);
    if (found == byName.end()) continue;
    KeptEntry& e = index.entries[found->second];
    switch (r.type) {
      case IndexRecord::Type::kKept:
        break;
      case IndexRecord::Type::kPlaced:
        e.placed = r.id;
        break;
      case IndexRecord::Type::kRestored:
        e.restored = r.id;
        break;
      case IndexRecord::Type::kDropped:
        e.dropped = true;
        break;
    }
  }
  for (const std::string& name : read.keptFiles) {
    if (!byName.contains(name)) index.unrecorded.push_back(name);
  }
  return read;
}

}  // namespace task
