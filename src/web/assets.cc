#include "web/assets.h"

#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

#include "platform/files.h"

namespace web {
namespace embedded {
// Generated at build time from src/web/assets/no-thumbnail.png.
extern const unsigned char kNoThumbnailPng[];
extern const std::size_t kNoThumbnailPngSize;
}  // namespace embedded

namespace {

std::atomic<int> decodings{0};

struct Entry {
  std::string_view name;
  std::string_view local;  // the file in the source tree
  bool is_dir;
  const unsigned char* bytes;
  const std::size_t* size;

  // Filled once by Decode.
  std::once_flag once;
  std::string data;
  std::string base_name;
};

Entry* Entries() {
  static Entry entries[] = {
      {"/no-thumbnail.png",
       "src/web/assets/no-thumbnail.png",
       false,
       embedded::kNoThumbnailPng,
       &embedded::kNoThumbnailPngSize,
       {},
       {},
       {}},
      {"/", "src/web/assets", true, nullptr, nullptr, {}, {}, {}},
  };
  return entries;
}
constexpr size_t kEntryCount = 2;

// Lexical normalisation of a slash-separated name: duplicate slashes, "."
// and ".." removed ("/.." stays at the root).
std::string Clean(std::string_view name) {
  const bool rooted = !name.empty() && name[0] == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = name.size();
    const std::string_view part = name.substr(start, slash - start);
    if (part.empty() || part == ".") {
      // dropped
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    start = slash + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out.append(parts[i]);
  }
  if (out.empty()) out = ".";
  return out;
}

Entry* Find(std::string_view name) {
  const std::string clean = Clean(name);
  Entry* entries = Entries();
  for (size_t i = 0; i < kEntryCount; ++i) {
    if (entries[i].name == clean) return &entries[i];
  }
  return nullptr;
}

void Decode(Entry& entry, std::string_view requested) {
  decodings.fetch_add(1, std::memory_order_relaxed);
  const size_t slash = requested.find_last_of('/');
  entry.base_name = std::string(slash == std::string_view::npos
                                    ? requested
                                    : requested.substr(slash + 1));
  if (entry.bytes != nullptr) {
    entry.data.assign(reinterpret_cast<const char*>(entry.bytes), *entry.size);
  }
}

}  // namespace

base::Result<std::string> FSByte(bool useLocal, std::string_view name) {
  Entry* entry = Find(name);
  if (entry == nullptr) {
    return base::Unexpected("open " + std::string(name) +
                            ": file does not exist");
  }
  if (useLocal) {
    auto in = platform::File::OpenForReading(entry->local);
    if (!in) {
      return base::Unexpected("open " + std::string(entry->local) +
                              ": cannot be read");
    }
    std::string bytes;
    char chunk[65536];
    for (;;) {
      auto n = in->Read(chunk, sizeof chunk);
      if (!n) {
        return base::Unexpected("read " + std::string(entry->local) +
                                ": failed");
      }
      if (*n == 0) return bytes;
      bytes.append(chunk, *n);
    }
  }
  std::call_once(entry->once, Decode, *entry, name);
  return entry->data;
}

int AssetDecodingsForTesting() {
  return decodings.load(std::memory_order_relaxed);
}

}  // namespace web
