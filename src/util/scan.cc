#include "util/scan.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <optional>

#include "base/log.h"
#include "platform/files.h"
#include "platform/folder_walk.h"
#include "platform/path_rules.h"
#include "platform/paths.h"
#include "util/temp_names.h"

namespace util {
namespace {

using platform::ErrorKind;
using platform::FileKind;
using platform::FileStatus;
using platform::Folder;

// Folders this deep or deeper are opened by their full path and examined by
// their full path; shallower ones stay open while their entries are visited,
// so that each entry is examined relative to its folder (fstatat), which
// spares the kernel the walk down the whole path. The bound keeps a deep
// chain from using up the process's file descriptors.
constexpr size_t kMaxOpenFolders = 48;

// A regular file of a folder that may have more than one link.
struct Linked {
  std::string name;
  uint64_t dev;
  uint64_t ino;
};

struct Frame {
  std::string prefix;              // the folder's path and a separator
  std::vector<std::string> names;  // ascending byte order
  // The link status of each name where the listing gave it (Windows), in
  // the order of names; empty where each entry is examined by itself.
  std::vector<FileStatus> listed;
  size_t next = 0;
  std::optional<Folder> dir;  // open while the folder is shallow enough
  // Of the entries visited so far: files with ordinary names that have more
  // than one link, and files named like the pipeline's second link to a
  // source. A leftover's sibling may come after it, so they are matched once
  // the folder is done.
  std::vector<Linked> linked;
  std::vector<Linked> sourceLinks;
  // Files named like the pipeline's outputs and the codec programs'
  // temporaries beside them.
  std::vector<std::string> outputs;
};

WalkInfo InfoFrom(std::string name, const FileStatus& st) {
  WalkInfo info;
  info.Name = std::move(name);
  info.Size = st.size;
  info.Mode = st.mode;
  info.ModTime = st.mtimeNs;
  info.IsDir = st.kind == FileKind::kFolder;
  info.Dev = st.device;
  info.Ino = st.index;
  return info;
}

// From the last "." of a file name to its end; "" without one.
std::string_view ExtensionOf(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

// The link status of an entry of f now: relative to the open folder, else by
// its full path.
platform::OsResult<FileStatus> StatEntry(const Frame& f,
                                         const std::string& name) {
  return f.dir ? f.dir->EntryStatus(name)
               : platform::LinkStatus(f.prefix + name);
}

// A file's link count is 0 where the listing does not tell it: then it may
// have a second name.
bool MayBeLinked(const FileStatus& st) { return st.links != 1; }

bool SameFile(const FileStatus& st, const Linked& l) {
  return st.device == l.dev && st.index == l.ino;
}

// The sibling of the leftover `left` (its identity `now`): an entry of f
// with an ordinary name and the same extension that is the same file. Where
// the walk learnt the identities of the folder's linked files they are
// searched; where the listing gave none (Windows), the entries of that
// extension are looked at, which happens only in a folder with a leftover.
const std::string* FindSibling(const Frame& f, const FileStatus& now,
                               std::string_view ext) {
  if (f.listed.empty()) {
    for (const Linked& s : f.linked) {
      if (SameFile(now, s) && ExtensionOf(s.name) == ext) return &s.name;
    }
    return nullptr;
  }
  for (const std::string& name : f.names) {
    if (IsTemporaryName(name) || ExtensionOf(name) != ext) continue;
    auto st = StatEntry(f, name);
    if (st && st->kind == FileKind::kFile && st->device == now.device &&
        st->index == now.index) {
      return &name;
    }
  }
  return nullptr;
}

// A leftover found, with the times it had when it was looked at.
struct Candidate {
  std::string name;
  std::string why;  // for the log line
  int64_t changedNs;
};

// Removes the leftovers of killed runs in the folder f, now that all its
// entries have been seen: the pipeline's second links to a source, and its
// outputs and the codec programs' temporaries beside them. Each is looked at
// again right before; then the guards of the runs of other live processes
// (by the time they registered, temp_names.h) and of this one (LiveTemporary)
// are asked, after that look, so a file created since, or in use, stays.
void RemoveLeftovers(const Frame& f) {
  std::vector<Candidate> found;
  for (const Linked& left : f.sourceLinks) {
    std::optional<std::string_view> ext = SourceLinkExtension(left.name);
    auto now = StatEntry(f, left.name);
    if (!now || now->kind != FileKind::kFile || now->links < 2) continue;
    // Where the walk saw its identity, it must be the same file still.
    if (f.listed.empty() && !SameFile(*now, left)) continue;
    const std::string* sibling = FindSibling(f, *now, *ext);
    if (sibling == nullptr) continue;
    auto again = StatEntry(f, *sibling);
    if (!again || again->device != now->device || again->index != now->index) {
      continue;
    }
    found.push_back({left.name, "a second link of " + f.prefix + *sibling,
                     std::max(now->changeNs, again->changeNs)});
  }
  for (const std::string& name : f.outputs) {
    auto now = StatEntry(f, name);
    // One name only: a file with more has a life of its own elsewhere.
    if (!now || now->kind != FileKind::kFile || now->links != 1) continue;
    found.push_back({name, "a compression output or a codec's temporary",
                     std::max(now->changeNs, now->mtimeNs)});
  }
  if (found.empty()) return;
  const int64_t others = EarliestOtherLiveProcessNs();
  for (const Candidate& c : found) {
    const std::string path = f.prefix + c.name;
    if (c.changedNs >= others || IsLiveTemporary(path)) continue;
    platform::MaybeOsError e =
        f.dir ? f.dir->RemoveEntry(c.name) : platform::RemoveFile(path);
    if (!e) {
      base::log::Info("[scan] removed leftover " + path + ", " + c.why);
    } else {
      base::log::Warn("[scan] cannot remove leftover " + path + ": " + e->text);
    }
  }
}

// prefix + name in a string of exactly that capacity: the path of every image
// found is kept by the registry for as long as the image is registered, and
// operator+ may leave room for growth.
std::string JoinExact(const std::string& prefix, const std::string& name) {
  std::string path;
  path.reserve(prefix.size() + name.size());
  path.append(prefix).append(name);
  return path;
}

// path without trailing separators, a root aside.
std::string_view WithoutTrailingSeparators(std::string_view path) {
  const size_t root = platform::RootLength(path);
  while (path.size() > std::max<size_t>(root, 1) &&
         platform::IsSeparator(path.back())) {
    path.remove_suffix(1);
  }
  return path;
}

// Whether the last element of path, trailing separators aside, is a
// symbolic link.
bool IsSymbolicLink(std::string_view path) {
  auto st = platform::LinkStatus(WithoutTrailingSeparators(path));
  return st && st->kind == FileKind::kLink;
}

// The last element of path, without trailing separators (the root for a
// root, "." for an empty path).
std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  path = WithoutTrailingSeparators(path);
  if (platform::RootLength(path) == path.size()) return std::string(path);
  return std::string(platform::FileNameOf(path));
}

// Sorts the listing by name in ascending byte order, the listed statuses
// along with their names.
void SortListing(platform::FolderListing* l) {
  if (l->statuses.empty()) {
    std::sort(l->names.begin(), l->names.end());
    return;
  }
  std::vector<size_t> order(l->names.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(),
            [l](size_t a, size_t b) { return l->names[a] < l->names[b]; });
  std::vector<std::string> names;
  std::vector<FileStatus> statuses;
  names.reserve(order.size());
  statuses.reserve(order.size());
  for (size_t i : order) {
    names.push_back(std::move(l->names[i]));
    statuses.push_back(l->statuses[i]);
  }
  l->names = std::move(names);
  l->statuses = std::move(statuses);
}

// Lists the folder d (whose entries are named prefix + name) and pushes it.
// False when it cannot be read.
bool PushFolder(std::vector<Frame>* stack, Folder d, std::string prefix) {
  platform::OsResult<platform::FolderListing> listing = d.Read();
  if (!listing) return false;
  SortListing(&*listing);
  Frame f;
  f.prefix = std::move(prefix);
  f.names = std::move(listing->names);
  f.listed = std::move(listing->statuses);
  if (stack->size() + 1 < kMaxOpenFolders) f.dir = std::move(d);
  stack->push_back(std::move(f));
  return true;
}

// Whether a failure to examine or open a listed entry means only that the
// entry is no longer there as listed: removed or renamed (not found), a
// folder on its path replaced by a file (not a folder), or the folder
// replaced by a symbolic link, which is not followed.
bool IsVanished(const platform::OsError& e) {
  return e.kind == ErrorKind::kNotFound || e.kind == ErrorKind::kNotFolder ||
         e.kind == ErrorKind::kIsLink;
}

WalkHook& CurrentWalkHook() {
  static WalkHook hook;
  return hook;
}

// The identity of a folder.
struct FolderId {
  uint64_t dev;
  uint64_t ino;
};

bool IsSkipped(const std::vector<FolderId>& skip, const FileStatus& st) {
  for (const FolderId& s : skip) {
    if (s.dev == st.device && s.ino == st.index) return true;
  }
  return false;
}

// Whether the folder root, or a folder above it, is one of skip.
bool InSkipped(const std::vector<FolderId>& skip, const std::string& root) {
  if (skip.empty()) return false;
  auto real = platform::RealPath(root);
  if (!real) return false;
  std::string p = *real;
  for (;;) {
    auto st = platform::Status(p);
    if (st && IsSkipped(skip, *st)) return true;
    std::string parent = platform::DirOf(p);
    if (parent == p) return false;
    p = std::move(parent);
  }
}

void WalkRoot(const ImageHandOff& ch, const std::string& given,
              const std::vector<FolderId>& skip) {
  const WalkHook& hook = CurrentWalkHook();
  // A root link is resolved once, and the real path walked in its place.
  std::string root = given;
  if (IsSymbolicLink(given)) {
    auto real = platform::RealPath(given);
    if (!real) return;  // dangling, or a loop
    root = std::move(*real);
  }
  auto rootStatus = platform::LinkStatus(root);
  if (!rootStatus) return;
  if (InSkipped(skip, root)) {
    base::log::Info("[scan] " + root + " is in the cache folder, not walked");
    return;
  }
  if (rootStatus->kind != FileKind::kFolder) {
    std::string name = BaseName(root);
    if (rootStatus->kind == FileKind::kFile && IsImagePath(root) &&
        !IsTemporaryName(name)) {
      ch(PathFileInfo{root, InfoFrom(std::move(name), *rootStatus)});
    }
    return;
  }
  std::string clean = CleanPath(root);
  std::string prefix = clean == "."
                           ? ""
                           : (platform::IsSeparator(clean.back())
                                  ? clean
                                  : clean + platform::PreferredSeparator());
  std::vector<Frame> stack;
  auto top = Folder::Open(root, false);
  if (!top || !PushFolder(&stack, std::move(*top), std::move(prefix))) return;

  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.names.size()) {
      RemoveLeftovers(f);
      stack.pop_back();
      continue;
    }
    const size_t at = f.next++;
    const std::string& name = f.names[at];
    if (hook) hook(WalkStep::kExamine, f.prefix + name);
    FileStatus st;
    if (!f.listed.empty()) {
      st = f.listed[at];
    } else {
      auto now = StatEntry(f, name);
      if (!now) {
        if (IsVanished(now.error())) continue;
        return;
      }
      st = *now;
    }
    if (st.kind == FileKind::kFolder) {
      std::string path = f.prefix + name;
      if (!skip.empty()) {
        // The listing (Windows) tells no identity.
        FileStatus id = st;
        if (!f.listed.empty()) {
          auto now = platform::LinkStatus(path);
          if (now) id = *now;
        }
        if (IsSkipped(skip, id)) {
          base::log::Info("[scan] " + path +
                          " is the cache folder, not walked");
          continue;
        }
      }
      if (hook) hook(WalkStep::kOpen, path);
      platform::OsResult<Folder> child =
          f.dir ? f.dir->OpenChild(name, path) : Folder::Open(path, true);
      if (!child) {
        if (IsVanished(child.error())) continue;
        return;
      }
      path.push_back(platform::PreferredSeparator());
      // f is not used after this point: pushing may move the frames.
      if (!PushFolder(&stack, std::move(*child), std::move(path))) return;
    } else if (st.kind == FileKind::kFile) {
      if (IsTemporaryName(name)) {
        if (MayBeLinked(st) && SourceLinkExtension(name)) {
          f.sourceLinks.push_back(Linked{name, st.device, st.index});
        } else if (IsPipelineOutputName(name)) {
          f.outputs.push_back(name);
        }
      } else {
        if (st.links > 1) f.linked.push_back(Linked{name, st.device, st.index});
        if (IsImagePath(name)) {
          ch(PathFileInfo{JoinExact(f.prefix, name), InfoFrom(name, st)});
        }
      }
    }
    // Symbolic links, fifos, sockets and devices: skipped.
  }
}

}  // namespace

bool IsImagePath(std::string_view path) {
  const size_t start = path.size() - platform::FileNameOf(path).size();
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
  return platform::CleanPath(path);
}

void SetWalkHookForTesting(WalkHook hook) {
  CurrentWalkHook() = std::move(hook);
}

void GrepImagesChan(const ImageHandOff& ch,
                    const std::vector<std::string>& paths) {
  GrepImagesChan(ch, paths, {});
}

void GrepImagesChan(const ImageHandOff& ch,
                    const std::vector<std::string>& paths,
                    const std::vector<std::string>& skip) {
  std::vector<FolderId> skipIds;
  for (const std::string& s : skip) {
    auto st = platform::Status(s);
    if (st && st->kind == FileKind::kFolder) {
      skipIds.push_back({st->device, st->index});
    }
  }
  for (const std::string& root : paths) WalkRoot(ch, root, skipIds);
}

}  // namespace util
