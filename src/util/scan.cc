#include "util/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "base/log.h"
#include "util/temp_names.h"

namespace util {
namespace {

// Folders this deep or deeper are opened by their full path and examined by
// lstat; shallower ones stay open while their entries are visited, so that
// each entry is examined relative to its folder (fstatat), which spares the
// kernel the walk down the whole path. The bound keeps a deep chain from
// using up the process's file descriptors.
constexpr size_t kMaxOpenFolders = 48;

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// A regular file of a folder that has more than one link.
struct Linked {
  std::string name;
  dev_t dev;
  ino_t ino;
};

struct Frame {
  std::string prefix;              // the folder's path and "/"; "" for "."
  std::vector<std::string> names;  // ascending byte order
  size_t next = 0;
  DirPtr dir;  // open while the folder is shallow enough
  // Of the entries visited so far: files with ordinary names, and files named
  // like the pipeline's second link to a source. A leftover's sibling may
  // come after it, so they are matched once the folder is done.
  std::vector<Linked> linked;
  std::vector<Linked> sourceLinks;
};

WalkInfo infoFrom(std::string name, const struct stat& st) {
  WalkInfo info;
  info.Name = std::move(name);
  info.Size = static_cast<int64_t>(st.st_size);
  info.Mode = st.st_mode;
  info.ModTime =
      static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  info.IsDir = S_ISDIR(st.st_mode);
  info.Dev = static_cast<uint64_t>(st.st_dev);
  info.Ino = static_cast<uint64_t>(st.st_ino);
  return info;
}

// From the last "." of a file name to its end; "" without one.
std::string_view extensionOf(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

// The link status of an entry of f: relative to the open folder, else by its
// full path.
int statEntry(const Frame& f, const std::string& name, struct stat* st) {
  return f.dir ? fstatat(dirfd(f.dir.get()), name.c_str(), st,
                         AT_SYMLINK_NOFOLLOW)
               : lstat((f.prefix + name).c_str(), st);
}

// Removes the pipeline's second links to a source that a killed run left in
// the folder f, now that all its entries have been seen. Each is looked at
// again right before, and the guards of live runs after that look (see
// LiveTemporary), so a file created since, or in use, stays.
void removeLeftovers(const Frame& f) {
  for (const Linked& left : f.sourceLinks) {
    std::optional<std::string_view> ext = SourceLinkExtension(left.name);
    auto sibling =
        std::find_if(f.linked.begin(), f.linked.end(), [&](const Linked& s) {
          return s.dev == left.dev && s.ino == left.ino &&
                 extensionOf(s.name) == *ext;
        });
    if (sibling == f.linked.end()) continue;
    struct stat now;
    if (statEntry(f, left.name, &now) != 0 || !S_ISREG(now.st_mode) ||
        now.st_nlink < 2 || now.st_dev != left.dev || now.st_ino != left.ino) {
      continue;
    }
    if (statEntry(f, sibling->name, &now) != 0 || now.st_dev != left.dev ||
        now.st_ino != left.ino) {
      continue;
    }
    const std::string path = f.prefix + left.name;
    if (IsLiveTemporary(path)) continue;
    int rc = f.dir ? unlinkat(dirfd(f.dir.get()), left.name.c_str(), 0)
                   : unlink(path.c_str());
    if (rc == 0) {
      base::log::Info("[scan] removed leftover " + path +
                      ", a second link of " + f.prefix + sibling->name);
    } else {
      const int err = errno;
      base::log::Warn("[scan] cannot remove leftover " + path + ": " +
                      std::strerror(err));
    }
  }
}

// prefix + name in a string of exactly that capacity: the path of every image
// found is kept by the registry for as long as the image is registered, and
// operator+ may leave room for growth.
std::string joinExact(const std::string& prefix, const std::string& name) {
  std::string path;
  path.reserve(prefix.size() + name.size());
  path.append(prefix).append(name);
  return path;
}

// Whether the last element of path, trailing separators aside, is a
// symbolic link.
bool isSymbolicLink(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  struct stat st;
  return lstat(std::string(path).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The last element of path, without trailing separators ("/" for a root made
// only of separators, "." for an empty path).
std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path
                                                     : path.substr(slash + 1));
}

// Reads every entry name of d but "." and "..", sorted. False on a read
// error.
bool readNames(DIR* d, std::vector<std::string>* names) {
  for (;;) {
    errno = 0;
    struct dirent* e = readdir(d);
    if (e == nullptr) break;
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) {
      continue;
    }
    names->emplace_back(n);
  }
  if (errno != 0) return false;
  std::sort(names->begin(), names->end());
  return true;
}

// Opens a folder for reading its entries: relative to its parent when the
// parent is open, else by its full path. A symbolic link put in the folder's
// place since it was examined is not followed.
DirPtr openFolder(DIR* parent, const std::string& name,
                  const std::string& path) {
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = parent != nullptr ? openat(dirfd(parent), name.c_str(), flags)
                             : open(path.c_str(), flags);
  if (fd < 0) return nullptr;
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    close(fd);
    errno = err;
  }
  return DirPtr(d);
}

// Reads the folder d (whose entries are named prefix + name) and pushes it.
// False when it cannot be read.
bool pushFolder(std::vector<Frame>* stack, DirPtr d, std::string prefix) {
  if (!d) return false;
  Frame f;
  f.prefix = std::move(prefix);
  if (!readNames(d.get(), &f.names)) return false;
  if (stack->size() + 1 < kMaxOpenFolders) f.dir = std::move(d);
  stack->push_back(std::move(f));
  return true;
}

// Whether a failure to examine or open a listed entry means only that the
// entry is no longer there as listed: removed or renamed (ENOENT), a folder
// on its path replaced by a file (ENOTDIR), or the folder replaced by a
// symbolic link, which is not followed (ELOOP).
bool isVanished(int err) {
  return err == ENOENT || err == ENOTDIR || err == ELOOP;
}

WalkHook& walkHook() {
  static WalkHook hook;
  return hook;
}

void walkRoot(const ImageHandOff& ch, const std::string& given) {
  const WalkHook& hook = walkHook();
  // A root link is resolved once, and the real path walked in its place.
  std::string root = given;
  if (isSymbolicLink(given)) {
    char* real = realpath(given.c_str(), nullptr);
    if (real == nullptr) return;  // dangling, or a loop
    root = real;
    free(real);
  }
  struct stat st;
  if (lstat(root.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    std::string name = baseName(root);
    if (S_ISREG(st.st_mode) && IsImagePath(root) && !IsTemporaryName(name)) {
      ch(PathFileInfo{root, infoFrom(std::move(name), st)});
    }
    return;
  }
  std::string clean = CleanPath(root);
  std::string prefix = clean == "." ? "" : clean == "/" ? "/" : clean + "/";
  std::vector<Frame> stack;
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = fd < 0 ? nullptr : fdopendir(fd);
  if (fd >= 0 && d == nullptr) close(fd);
  if (!pushFolder(&stack, DirPtr(d), std::move(prefix))) return;

  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.names.size()) {
      removeLeftovers(f);
      stack.pop_back();
      continue;
    }
    const std::string& name = f.names[f.next++];
    if (hook) hook(WalkStep::kExamine, f.prefix + name);
    if (statEntry(f, name, &st) != 0) {
      if (isVanished(errno)) continue;
      return;
    }
    if (S_ISDIR(st.st_mode)) {
      std::string path = f.prefix + name;
      if (hook) hook(WalkStep::kOpen, path);
      DirPtr child = openFolder(f.dir.get(), name, path);
      if (!child && isVanished(errno)) continue;
      path.push_back('/');
      // f is not used after this point: pushing may move the frames.
      if (!pushFolder(&stack, std::move(child), std::move(path))) return;
    } else if (S_ISREG(st.st_mode)) {
      const bool linked = st.st_nlink > 1;
      if (IsTemporaryName(name)) {
        if (linked && SourceLinkExtension(name)) {
          f.sourceLinks.push_back(Linked{name, st.st_dev, st.st_ino});
        }
      } else {
        if (linked) f.linked.push_back(Linked{name, st.st_dev, st.st_ino});
        if (IsImagePath(name)) {
          ch(PathFileInfo{joinExact(f.prefix, name), infoFrom(name, st)});
        }
      }
    }
    // Symbolic links, fifos, sockets and devices: skipped.
  }
}

}  // namespace

bool IsImagePath(std::string_view path) {
  size_t start = path.rfind('/');
  start = start == std::string_view::npos ? 0 : start + 1;
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || dot < start) return false;
  std::string_view ext = path.substr(dot);
  if (ext.size() < 4 || ext.size() > 5) return false;
  char lower[5];
  for (size_t i = 0; i < ext.size(); ++i) {
    char c = ext[i];
    lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view e(lower, ext.size());
  return e == ".jpg" || e == ".jpeg" || e == ".png" || e == ".gif";
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

void SetWalkHookForTesting(WalkHook hook) { walkHook() = std::move(hook); }

void GrepImagesChan(const ImageHandOff& ch,
                    const std::vector<std::string>& paths) {
  for (const std::string& root : paths) walkRoot(ch, root);
}

}  // namespace util
