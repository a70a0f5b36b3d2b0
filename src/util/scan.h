// The recursive image walk of the include scan.
//
// GrepImagesChan walks each given path in turn, depth first in pre-order,
// the entries of every folder in ascending byte order of their names, and
// hands over every regular file with the name of a JPEG, PNG or GIF image
// (by the lower-cased extension of its name: ".jpg", ".jpeg", ".png",
// ".gif") that is not a temporary name (util/temp_names.h). Entries are
// examined by their link status: symbolic links (to files or folders),
// fifos, sockets and devices are skipped, never followed.
//
// Roots: a root that is itself a symbolic link (by its last element, trailing
// "/" aside) is resolved first, as by realpath(3), and the resolved path is
// walked in its place. A link to a folder walks the real folder, its entries
// under the resolved path; a link to an image hands over the resolved path of
// the real file (its name decides whether it is an image); a dangling link,
// or one in a loop, contributes nothing. Links in the folders above a root's
// last element are the system's business, as for any path. A root that is
// not a link keeps the spelling given: cleaned (CleanPath) for a folder, as
// given for a file. A root file too is handed over only when it is a regular
// file.
//
// Leftovers: a run of the compression pipeline killed midway may leave its
// second link to the source, "<uuid><ext>", beside the source, and its
// output with the codec programs' temporaries beside the output (names in
// util/temp_names.h). The walk removes such a file when it is provably one:
// a second link is a regular file with more than one link whose device and
// inode are those of a sibling in the same folder with a non-temporary name
// and the same <ext>; an output or codec temporary is a regular file with
// one link and such a name. Either is removed only when no live process can
// be using it: not in use by a run of this process (IsLiveTemporary), and
// last changed before every other live process registered
// (EarliestOtherLiveProcessNs). It is removed once its folder has been
// walked, looked at again just before, with an info log line naming it.
// Nothing else is ever deleted; a temporary name that is not proven a
// leftover (a copy, a link to a file elsewhere, a ".tmp-" file) is kept.
//
// An entry that vanished between the reading of its folder and its
// examination (removed or renamed: ENOENT; a folder on its path replaced by
// a file: ENOTDIR; a folder replaced by a symbolic link: ELOOP), when it is
// examined or when it is opened as a folder, is passed over: the walk goes
// on with the next entry, and only finds less. Any other error under a root
// (a folder that cannot be read, a path too long) ends the walk of that
// root; what was handed over stays, leftovers of folders not finished are
// kept, and the next root is walked.
//
// The hand-off is synchronous: `ch` is called on the caller's thread, one
// image at a time, in walk order, and the walk goes on only when it returns.
//
// The walk keeps no recursion on the call stack, so folder chains of any
// depth are safe; on POSIX file names are bytes and need not be UTF-8.
//
// Windows: paths follow its rules (platform/path_rules.h); the walk's paths
// are cleaned with "\" as separator. A symbolic link or junction is a link
// as above. The listing of a folder tells each entry's status, so an entry is
// not examined again by itself: one that vanishes after its folder was
// listed is still handed over (a file) or fails to open (a folder, passed
// over as above). Leftovers are recognised as on POSIX; as the listing tells
// no identities, the entries with the leftover's extension are looked at in
// a folder that has one.
//
// Thread safety: GrepImagesChan may run on several threads at once.
#ifndef UTIL_SCAN_H_
#define UTIL_SCAN_H_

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
  uint32_t Mode = 0;    // permission bits (platform/files.h)
  int64_t ModTime = 0;  // nanoseconds since the epoch
  bool IsDir = false;
  uint64_t Dev = 0;  // device and inode: one file under two spellings
  uint64_t Ino = 0;  // has the same pair
};

struct PathFileInfo {
  std::string Path;  // as the walk produced it
  WalkInfo FileInfo;
};

// Receives each image found; it may move from its argument.
using ImageHandOff = std::function<void(PathFileInfo&&)>;

void GrepImagesChan(const ImageHandOff& ch,
                    const std::vector<std::string>& paths);

// As above, but the folders of skip (the cache folder: its thumbnails and
// kept copies are no user's images to register) are never entered: a
// folder that is one of them by identity (device and inode, file ID), under
// any spelling, is passed over, and a root that is one or lies inside one
// gives nothing. Paths of skip that are no folder are ignored.
void GrepImagesChan(const ImageHandOff& ch,
                    const std::vector<std::string>& paths,
                    const std::vector<std::string>& skip);

// For tests that change the tree mid-walk: a hook the walk calls with the
// path of an entry below a root (not a root itself) after its folder was
// read, just before the entry is examined (kExamine) and, for a folder, just
// before it is opened (kOpen). An empty function turns it off. Set it while
// no walk runs.
enum class WalkStep { kExamine, kOpen };
using WalkHook = std::function<void(WalkStep step, const std::string& path)>;
void SetWalkHookForTesting(WalkHook hook);

// Whether the last element of path ends, in lower case, in ".jpg", ".jpeg",
// ".png" or ".gif".
bool IsImagePath(std::string_view path);

// The lexically shortest path naming the same file: duplicate separators,
// "." elements and ".." elements after a name removed; "." when empty. By the
// platform's rules (platform::CleanPath).
std::string CleanPath(std::string_view path);

}  // namespace util

#endif  // UTIL_SCAN_H_
