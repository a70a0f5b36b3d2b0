// FileStatus from struct stat, for the POSIX implementations of platform/.
// Included only by *_posix.cc files.
#ifndef PLATFORM_STAT_POSIX_H_
#define PLATFORM_STAT_POSIX_H_

#include <sys/stat.h>

#include "platform/files.h"

namespace platform::posix {

// Links are recognised only in a mode from lstat or its like, since stat follows them.
inline FileKind KindOf(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::kFile;
  if (S_ISDIR(mode)) return FileKind::kFolder;
  if (S_ISLNK(mode)) return FileKind::kLink;
  return FileKind::kOther;
}

inline FileStatus FromStat(const struct stat& st) {
  FileStatus s;
  s.kind = KindOf(st.st_mode);
  s.size = static_cast<int64_t>(st.st_size);
  // Widened before multiplying, so the product is 64-bit: 2 s and 5 ns give 2000000005.
  s.mtimeNs =
      static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.changeNs =
      static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  // Drops the file type but keeps setuid, setgid and sticky: 0100644 becomes 0644.
  s.mode = st.st_mode & 07777;
  s.device = static_cast<uint64_t>(st.st_dev);
  s.index = static_cast<uint64_t>(st.st_ino);
  s.links = static_cast<uint32_t>(st.st_nlink);
  return s;
}

}  // namespace platform::posix

#endif  // PLATFORM_STAT_POSIX_H_
