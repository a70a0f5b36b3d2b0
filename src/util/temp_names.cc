#include "util/temp_names.h"

#include <map>
#include <mutex>

#include "platform/path_rules.h"
#include "util/scan.h"

namespace util {
namespace {

constexpr size_t kUuidLength = 36;

bool isLowerHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Canonical lower-case text of a version-4 (random) UUID:
// xxxxxxxx-xxxx-4xxx-Vxxx-xxxxxxxxxxxx with V one of 8, 9, a, b.
bool isUuidV4(std::string_view s) {
  if (s.size() != kUuidLength) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!isLowerHex(s[i])) {
      return false;
    }
  }
  const char variant = s[19];
  return s[14] == '4' &&
         (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

// An extension as the pipeline takes it from a file name: empty, or "." and
// what follows the name's last ".", so no further ".".
bool isExtension(std::string_view ext) {
  if (ext.empty()) return true;
  return ext[0] == '.' && ext.find_first_of("./", 1) == std::string_view::npos;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.substr(s.size() - suffix.size()) == suffix;
}

// One or more decimal digits.
bool isNumber(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// ".tmp-<pid>-<n>".
bool isFilesTempName(std::string_view name) {
  constexpr std::string_view kPrefix = ".tmp-";
  if (name.substr(0, kPrefix.size()) != kPrefix) return false;
  name.remove_prefix(kPrefix.size());
  size_t dash = name.find('-');
  if (dash == std::string_view::npos) return false;
  return isNumber(name.substr(0, dash)) && isNumber(name.substr(dash + 1));
}

// The part of a pipeline temporary's name after its UUID; nothing when the
// name does not start with one.
std::optional<std::string_view> afterUuid(std::string_view name) {
  if (name.size() < kUuidLength || !isUuidV4(name.substr(0, kUuidLength))) {
    return std::nullopt;
  }
  return name.substr(kUuidLength);
}

std::string_view baseName(std::string_view path) {
  return platform::FileNameOf(path);
}

// Pipeline temporaries and ".tmp-" files are unique to their run (a random
// UUID, or this process's id and a counter), so they are known by their file
// name alone: a folder spelt another way (a symbolic link, "..", a relative
// path) still finds them. Other paths are compared lexically.
std::string liveKey(const std::string& path) {
  std::string_view name = baseName(path);
  if (!name.empty() && IsTemporaryName(name)) return std::string(name);
  return CleanPath(path);
}

struct LiveSet {
  std::mutex mu;
  std::map<std::string, int> counts;  // guarded by mu; every count > 0
};

LiveSet& liveSet() {
  // Never destroyed: guards may still go away on other threads at exit.
  static LiveSet* set = new LiveSet;
  return *set;
}

}  // namespace

bool IsTemporaryName(std::string_view name) {
  if (isFilesTempName(name)) return true;
  std::optional<std::string_view> rest = afterUuid(name);
  if (!rest) return false;
  if (isExtension(*rest)) return true;  // <uuid><ext>
  for (std::string_view suffix :
       {std::string_view(".out"), std::string_view("try.jpg")}) {
    if (endsWith(*rest, suffix) &&
        isExtension(rest->substr(0, rest->size() - suffix.size()))) {
      return true;
    }
  }
  return false;
}

std::optional<std::string_view> SourceLinkExtension(std::string_view name) {
  std::optional<std::string_view> rest = afterUuid(name);
  if (!rest || !isExtension(*rest)) return std::nullopt;
  // "<uuid>.out" is also the output of a source without extension.
  if (*rest == ".out") return std::nullopt;
  return rest;
}

LiveTemporary::LiveTemporary(std::string path) : path_(liveKey(path)) {
  LiveSet& set = liveSet();
  std::lock_guard<std::mutex> l(set.mu);
  ++set.counts[path_];
}

LiveTemporary::~LiveTemporary() {
  LiveSet& set = liveSet();
  std::lock_guard<std::mutex> l(set.mu);
  auto it = set.counts.find(path_);
  if (--it->second == 0) set.counts.erase(it);
}

bool IsLiveTemporary(const std::string& path) {
  const std::string key = liveKey(path);
  LiveSet& set = liveSet();
  std::lock_guard<std::mutex> l(set.mu);
  return set.counts.count(key) != 0;
}

}  // namespace util
