// The identity of a file as a task records it when it writes the file: the
// device and inode (volume and file index on Windows), the size and the
// modification time. A later step (a restore, a put-back) acts only while the
// file at a path still has the identity recorded, so an edit or a replacement
// by anyone else is never destroyed.
//
// Thread safety: pure functions.
#ifndef UTIL_FILE_ID_H_
#define UTIL_FILE_ID_H_

#include <cstdint>
#include <string>

#include "base/error.h"
#include "platform/files.h"

namespace util {

struct FileId {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = -1;       // -1: no file recorded
  int64_t mtimeNs = 0;     // nanoseconds since the epoch
  uint32_t mode = 0;       // permission bits (not part of the identity)
  bool isRegular = false;  // a regular file (not a link, folder, device)

  bool valid() const { return size >= 0; }
  // The same file (device and inode) with the same size and modification
  // time: nobody has written it since it was recorded.
  bool Unchanged(const FileId& now) const {
    return valid() && now.valid() && dev == now.dev && ino == now.ino &&
           size == now.size && mtimeNs == now.mtimeNs;
  }
  // The same file, whatever happened to its content.
  bool SameFile(const FileId& other) const {
    return valid() && other.valid() && dev == other.dev && ino == other.ino;
  }
};

// The identity of the file at path, by its link status (a symbolic link is
// itself, not its target). A missing file gives an invalid FileId, not an
// error; other failures are errors.
base::Result<FileId> StatId(const std::string& path);

// The identity of the file at path, following symbolic links.
base::Result<FileId> StatIdFollow(const std::string& path);

// The identity of an open file.
base::Result<FileId> OpenFileId(const platform::File& file,
                                const std::string& path);

// The FileId of a status.
FileId FileIdOf(const platform::FileStatus& status);

// The absolute form of the folder dir with every symbolic link resolved
// (platform::RealPath). A missing folder is an error naming it.
base::Result<std::string> CanonicalFolder(const std::string& dir);

// CanonicalFolder of path's folder joined with path's last element, which is
// itself not resolved (on Windows it takes the letter case its folder
// stores): the one spelling of a file that two spellings of it (a doubled
// "/", a folder reached through a link, "..", on Windows "\" for "/" or
// another letter case) share.
base::Result<std::string> CanonicalPath(const std::string& path);

// Whether path is a folder by its link status: a folder, and not a symbolic
// link to one. False when it cannot be looked at.
bool IsFolderNotLink(const std::string& path);

// Whether path (canonical) is folder (canonical) or lies inside it.
bool IsInsideFolder(const std::string& path, const std::string& folder);

}  // namespace util

#endif  // UTIL_FILE_ID_H_
