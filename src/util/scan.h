// The recursive image walk of the include scan.
//
// GrepImagesChan walks each given path in turn, depth first in pre-order,
// the entries of every folder in ascending byte order of their names, and
// hands over every JPEG, PNG and GIF file it meets (by the lower-cased
// extension of its name: ".jpg", ".jpeg", ".png", ".gif"). Entries are
// examined by their link status: a symbolic link is reported as itself and
// never followed. Any error under a root (a folder that cannot be read, an
// entry that vanished, a path too long) ends the walk of that root; what was
// handed over stays, and the next root is walked.
//
// The hand-off is synchronous: `ch` is called on the caller's thread, one
// image at a time, in walk order, and the walk goes on only when it returns.
//
// The walk keeps no recursion on the call stack, so folder chains of any
// depth are safe; file names are bytes and need not be UTF-8.
//
// Thread safety: GrepImagesChan may run on several threads at once.
#ifndef UTIL_SCAN_H_
#define UTIL_SCAN_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace util {

// What the walk learnt about one entry from its link status.
struct WalkInfo {
  std::string Name;     // base name
  int64_t Size = 0;     // bytes
  mode_t Mode = 0;      // type and permission bits
  int64_t ModTime = 0;  // nanoseconds since the epoch
  bool IsDir = false;
};

struct PathFileInfo {
  std::string Path;  // as the walk produced it
  WalkInfo FileInfo;
};

// Receives each image found; it may move from its argument.
using ImageHandOff = std::function<void(PathFileInfo&&)>;

void GrepImagesChan(const ImageHandOff& ch,
                    const std::vector<std::string>& paths);

// Whether the last element of path ends, in lower case, in ".jpg", ".jpeg",
// ".png" or ".gif".
bool IsImagePath(std::string_view path);

// The lexically shortest path naming the same file: duplicate separators,
// "." elements and ".." elements after a name removed; "." when empty.
std::string CleanPath(std::string_view path);

}  // namespace util

#endif  // UTIL_SCAN_H_
