#include "util/file_id.h"

#include <limits.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "util/files.h"

namespace util {
namespace {

FileId FromStat(const struct stat& st) {
  FileId id;
  id.dev = static_cast<uint64_t>(st.st_dev);
  id.ino = static_cast<uint64_t>(st.st_ino);
  id.size = static_cast<int64_t>(st.st_size);
  id.mtimeNs =
      static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  id.mode = st.st_mode & 07777;
  id.isRegular = S_ISREG(st.st_mode);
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
    return base::Unexpected(
        FileError("fstat", "#" + std::to_string(fd), errno));
  }
  return FromStat(st);
}

base::Result<std::string> CanonicalFolder(const std::string& dir) {
  char* real = ::realpath(dir.empty() ? "." : dir.c_str(), nullptr);
  if (real == nullptr) return base::Unexpected(FileError("folder", dir, errno));
  std::string out(real);
  std::free(real);
  return out;
}

base::Result<std::string> CanonicalPath(const std::string& path) {
  size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    return CanonicalFolder(path);
  }
  auto dir = CanonicalFolder(DirOf(path));
  if (!dir) return dir;
  return (dir->size() > 1 ? *dir + "/" : *dir) + name;
}

bool IsFolderNotLink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsInsideFolder(const std::string& path, const std::string& folder) {
  if (folder.empty()) return false;
  if (path.compare(0, folder.size(), folder) != 0) return false;
  return path.size() == folder.size() || folder.back() == '/' ||
         path[folder.size()] == '/';
}

}  // namespace util
