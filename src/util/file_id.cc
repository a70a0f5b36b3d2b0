#include "util/file_id.h"

#include <sys/stat.h>

#include <cerrno>

#include "util/files.h"

namespace util {
namespace {

FileId FromStat(const struct stat& st) {
  FileId id;
  id.dev = static_cast<uint64_t>(st.st_dev);
  id.ino = static_cast<uint64_t>(st.st_ino);
  id.size = static_cast<int64_t>(st.st_size);
  id.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 +
               st.st_mtim.tv_nsec;
  id.mode = st.st_mode & 07777;
  return id;
}

}  // namespace

base::Result<FileId> StatId(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return FileId{};
    return base::Unexpected(FileError("lstat", path, errno));
  }
  return FromStat(st);
}

base::Result<FileId> StatIdFollow(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return FileId{};
    return base::Unexpected(FileError("stat", path, errno));
  }
  return FromStat(st);
}

base::Result<FileId> FdId(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    return base::Unexpected(FileError("fstat", "#" + std::to_string(fd), errno));
  }
  return FromStat(st);
}

}  // namespace util
