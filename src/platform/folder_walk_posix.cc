#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/folder_walk.h"
#include "platform/stat_posix.h"

namespace platform {
namespace {

DIR* Dir(void* native) { return static_cast<DIR*>(native); }

// The folder of an open descriptor, which it then owns.
OsResult<DIR*> DirOfFd(int fd) {
  if (fd < 0) return Unexpected(ErrnoError(errno));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return Unexpected(ErrnoError(err));
  }
  return d;
}

}  // namespace

Folder::Folder(Folder&& other) noexcept
    : native_(std::exchange(other.native_, nullptr)),
      path_(std::move(other.path_)) {}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    Reset();
    native_ = std::exchange(other.native_, nullptr);
    path_ = std::move(other.path_);
  }
  return *this;
}

void Folder::Reset() {
  if (native_ != nullptr) ::closedir(Dir(std::exchange(native_, nullptr)));
}

OsResult<Folder> Folder::Open(std::string_view path, bool noFollow) {
  if (path.find('\0') != std::string_view::npos) {
    return Unexpected(ErrnoError(EINVAL));
  }
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  if (noFollow) flags |= O_NOFOLLOW;
  OsResult<DIR*> d = DirOfFd(::open(std::string(path).c_str(), flags));
  if (!d) return Unexpected(d.error());
  return Folder(*d, std::string());
}

OsResult<Folder> Folder::OpenChild(const std::string& name,
                                   std::string_view) const {
  // A symbolic link put in the folder's place is not followed.
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  OsResult<DIR*> d =
      DirOfFd(::openat(::dirfd(Dir(native_)), name.c_str(), flags));
  if (!d) return Unexpected(d.error());
  return Folder(*d, std::string());
}

OsResult<FolderListing> Folder::Read() {
  FolderListing listing;
  DIR* d = Dir(native_);
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) break;
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) {
      continue;
    }
    listing.names.emplace_back(n);
  }
  if (errno != 0) return Unexpected(ErrnoError(errno));
  return listing;
}

OsResult<FileStatus> Folder::EntryStatus(const std::string& name) const {
  struct stat st;
  if (::fstatat(::dirfd(Dir(native_)), name.c_str(), &st,
                AT_SYMLINK_NOFOLLOW) != 0) {
    return Unexpected(ErrnoError(errno));
  }
  return posix::FromStat(st);
}

MaybeOsError Folder::RemoveEntry(const std::string& name) const {
  if (::unlinkat(::dirfd(Dir(native_)), name.c_str(), 0) != 0) {
    return ErrnoError(errno);
  }
  return std::nullopt;
}

}  // namespace platform
