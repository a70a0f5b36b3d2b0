#include "util/temp_names.h"

#include <atomic>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <random>

#include "base/log.h"
#include "platform/files.h"
#include "platform/folder_walk.h"
#include "platform/path_rules.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "util/scan.h"

namespace util {
namespace {

constexpr size_t kUuidLength = 36;

bool IsLowerHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Canonical lower-case text of a version-4 (random) UUID:
// xxxxxxxx-xxxx-4xxx-Vxxx-xxxxxxxxxxxx with V one of 8, 9, a, b.
bool IsUuidV4(std::string_view s) {
  if (s.size() != kUuidLength) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!IsLowerHex(s[i])) {
      return false;
    }
  }
  const char variant = s[19];
  return s[14] == '4' &&
         (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

// An extension as the pipeline takes it from a file name: empty, or "." and
// what follows the name's last ".", so no further ".".
bool IsExtension(std::string_view ext) {
  if (ext.empty()) return true;
  return ext[0] == '.' && ext.find_first_of("./", 1) == std::string_view::npos;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.substr(s.size() - suffix.size()) == suffix;
}

// One or more decimal digits.
bool IsNumber(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// ".tmp-<pid>-<n>".
bool IsFilesTempName(std::string_view name) {
  constexpr std::string_view kPrefix = ".tmp-";
  if (name.substr(0, kPrefix.size()) != kPrefix) return false;
  name.remove_prefix(kPrefix.size());
  size_t dash = name.find('-');
  if (dash == std::string_view::npos) return false;
  return IsNumber(name.substr(0, dash)) && IsNumber(name.substr(dash + 1));
}

// The part of a pipeline temporary's name after its UUID; nothing when the
// name does not start with one.
std::optional<std::string_view> AfterUuid(std::string_view name) {
  if (name.size() < kUuidLength || !IsUuidV4(name.substr(0, kUuidLength))) {
    return std::nullopt;
  }
  return name.substr(kUuidLength);
}

std::string_view BaseName(std::string_view path) {
  return platform::FileNameOf(path);
}

// Pipeline temporaries and ".tmp-" files are unique to their run (a random
// UUID, or this process's id and a counter), so they are known by their file
// name alone: a folder spelt another way (a symbolic link, "..", a relative
// path) still finds them. All the files of one UUID go with the run that
// drew it. Other paths are compared lexically.
std::string LiveKey(const std::string& path) {
  std::string_view name = BaseName(path);
  if (AfterUuid(name)) return std::string(name.substr(0, kUuidLength));
  if (!name.empty() && IsTemporaryName(name)) return std::string(name);
  return CleanPath(path);
}

// The registry of live processes (see the header).
constexpr std::string_view kMarkerSuffix = ".live";

struct Registry {
  std::mutex mu;
  // State below is guarded by mu.
  std::string folder;  // empty: <TempFolder>/imgsvc-live
  bool tried = false;
  std::string ownName;    // the marker's name, once registered
  platform::File marker;  // held locked while the process lives
};

Registry& registry() {
  // Never destroyed: the lock goes with the process.
  static Registry* r = new Registry;
  return *r;
}

std::string RegistryFolderLocked(const Registry& r) {
  return r.folder.empty()
             ? platform::JoinPath(platform::TempFolder(), "imgsvc-live")
             : r.folder;
}

// Registers this process once. The marker is made under another name and
// renamed once locked, so no reader takes a starting process for an ended
// one.
void RegisterOnce() {
  Registry& r = registry();
  std::lock_guard<std::mutex> l(r.mu);
  if (r.tried) return;
  r.tried = true;
  const std::string dir = RegistryFolderLocked(r);
  if (auto e = platform::MakeFolder(dir);
      e && e->kind != platform::ErrorKind::kExists) {
    base::log::Warn("live-process registry: mkdir " + dir + ": " + e->text);
    return;
  }
  std::random_device device;
  const std::string name =
      std::to_string(platform::ProcessId()) + "-" +
      std::to_string(
          std::chrono::system_clock::now().time_since_epoch().count()) +
      "-" + std::to_string(device());
  const std::string fresh = platform::JoinPath(dir, name + ".new");
  const std::string live =
      platform::JoinPath(dir, name + std::string(kMarkerSuffix));
  platform::OsResult<platform::File> f =
      platform::File::Create(fresh, {.exclusive = true});
  platform::MaybeOsError e;
  if (!f) {
    e = f.error();
  } else if ((e = f->TryLock()) || (e = platform::Rename(fresh, live))) {
    f->Close();
    platform::RemoveFile(fresh);
  }
  if (e) {
    base::log::Warn("live-process registry: " + fresh + ": " + e->text +
                    "; other processes may take this one's temporary files "
                    "for leftovers");
    return;
  }
  r.ownName = name + std::string(kMarkerSuffix);
  r.marker = std::move(*f);
}

struct LiveSet {
  std::mutex mu;
  std::map<std::string, int> counts;  // guarded by mu; every count > 0
};

LiveSet& LiveTemporaries() {
  // Never destroyed: guards may still go away on other threads at exit.
  static LiveSet* set = new LiveSet;
  return *set;
}

}  // namespace

base::Result<std::string> NewSourceLinkName(std::string_view sourceName) {
  std::string uuid;
  try {
    thread_local boost::uuids::random_generator gen;
    uuid = boost::uuids::to_string(gen());
  } catch (const std::exception& e) {
    return base::Unexpected(std::string("uuid: ") + e.what());
  }
  size_t dot = sourceName.find_last_of('.');
  return uuid + std::string(dot == std::string_view::npos
                                ? std::string_view()
                                : sourceName.substr(dot));
}

std::string PipelineOutputName(std::string_view sourceLink) {
  return std::string(sourceLink) + ".out";
}

std::string SearchAttemptPath(std::string_view sourceLink) {
  return std::string(sourceLink) + "try.jpg";
}

std::string NewHelperTempName() {
  static std::atomic<uint64_t> counter{0};
  return ".tmp-" + std::to_string(platform::ProcessId()) + "-" +
         std::to_string(counter.fetch_add(1) + 1);
}

bool IsTemporaryName(std::string_view name) {
  if (IsFilesTempName(name)) return true;
  std::optional<std::string_view> rest = AfterUuid(name);
  if (!rest) return false;
  if (IsExtension(*rest)) return true;  // <uuid><ext>
  return IsPipelineOutputName(name);
}

bool IsPipelineOutputName(std::string_view name) {
  std::optional<std::string_view> rest = AfterUuid(name);
  if (!rest) return false;
  // What a codec program writes beside the output before renaming it over:
  // ".tmp" and ".tmp" with digits.
  if (size_t tmp = rest->rfind(".out.tmp"); tmp != std::string_view::npos) {
    std::string_view digits = rest->substr(tmp + 8);
    if (digits.empty() || IsNumber(digits)) *rest = rest->substr(0, tmp + 4);
  } else if (EndsWith(*rest, ".out.pnm")) {
    // The upright copy of a turned photo that a WebP conversion encodes.
    *rest = rest->substr(0, rest->size() - 4);
  }
  for (std::string_view suffix :
       {std::string_view(".out"), std::string_view("try.jpg")}) {
    if (EndsWith(*rest, suffix) &&
        IsExtension(rest->substr(0, rest->size() - suffix.size()))) {
      return true;
    }
  }
  return false;
}

std::optional<std::string_view> SourceLinkExtension(std::string_view name) {
  std::optional<std::string_view> rest = AfterUuid(name);
  if (!rest || !IsExtension(*rest)) return std::nullopt;
  // "<uuid>.out" is also the output of a source without extension.
  if (*rest == ".out") return std::nullopt;
  return rest;
}

LiveTemporary::LiveTemporary(std::string path) : path_(LiveKey(path)) {
  // Before the first temporary exists (the guard comes first).
  RegisterOnce();
  LiveSet& set = LiveTemporaries();
  std::lock_guard<std::mutex> l(set.mu);
  ++set.counts[path_];
}

LiveTemporary::~LiveTemporary() {
  LiveSet& set = LiveTemporaries();
  std::lock_guard<std::mutex> l(set.mu);
  auto it = set.counts.find(path_);
  if (--it->second == 0) set.counts.erase(it);
}

bool IsLiveTemporary(const std::string& path) {
  const std::string key = LiveKey(path);
  LiveSet& set = LiveTemporaries();
  std::lock_guard<std::mutex> l(set.mu);
  return set.counts.count(key) != 0;
}

int64_t EarliestOtherLiveProcessNs() {
  std::string dir, own;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> l(r.mu);
    dir = RegistryFolderLocked(r);
    own = r.ownName;
  }
  constexpr int64_t kUnknown = std::numeric_limits<int64_t>::min();
  platform::OsResult<platform::FolderListing> listing =
      platform::Folder::Open(dir, false).and_then([](platform::Folder f) {
        return f.Read();
      });
  if (!listing) {
    if (listing.error().kind == platform::ErrorKind::kNotFound) {
      return std::numeric_limits<int64_t>::max();
    }
    return kUnknown;
  }
  int64_t earliest = std::numeric_limits<int64_t>::max();
  for (const std::string& name : listing->names) {
    if (!EndsWith(name, kMarkerSuffix) || name == own) continue;
    const std::string path = platform::JoinPath(dir, name);
    platform::OsResult<platform::File> f = platform::File::OpenForUpdate(path);
    if (!f) {
      if (f.error().kind == platform::ErrorKind::kNotFound) continue;
      return kUnknown;
    }
    platform::MaybeOsError locked = f->TryLock();
    if (!locked) {
      // Nobody holds it: that process has ended. Its marker is never
      // opened again by its owner, so it can go once closed.
      f->Close();
      platform::RemoveFile(path);
      continue;
    }
    if (locked->kind != platform::ErrorKind::kLocked) return kUnknown;
    platform::OsResult<platform::FileStatus> st = f->Status();
    if (!st) return kUnknown;
    earliest = std::min(earliest, st->mtimeNs);
  }
  return earliest;
}

void SetLiveRegistryForTesting(std::string folder) {
  Registry& r = registry();
  std::lock_guard<std::mutex> l(r.mu);
  r.folder = std::move(folder);
}

}  // namespace util
