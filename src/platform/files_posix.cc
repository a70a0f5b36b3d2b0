#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>  // renameat2
#include <cstdlib>
#include <utility>

#include "platform/files.h"
#include "platform/stat_posix.h"

namespace platform {
namespace {

OsError LastErrno() { return ErrnoError(errno); }

// A C string of path; a zero byte inside would end it early and name another
// file, so such a path is refused before any call.
bool HasZero(std::string_view path) {
  return path.find('\0') != std::string_view::npos;
}
OsError ZeroByteError() { return ErrnoError(EINVAL); }

using posix::FromStat;

int Fd(intptr_t h) { return static_cast<int>(h); }

}  // namespace

File::~File() {
  if (handle_ != kNone) ::close(Fd(handle_));
}

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, kNone)), append_(other.append_) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ != kNone) ::close(Fd(handle_));
    handle_ = std::exchange(other.handle_, kNone);
    append_ = other.append_;
  }
  return *this;
}

bool File::ok() const { return handle_ != kNone; }

OsResult<File> File::OpenForReading(std::string_view path,
                                    ReadOptions options) {
  if (HasZero(path)) return Unexpected(ZeroByteError());
  int flags = O_RDONLY | O_CLOEXEC;
  if (options.noFollow) flags |= O_NOFOLLOW;
  if (options.noWait) flags |= O_NONBLOCK | O_NOCTTY;
  const int fd = ::open(std::string(path).c_str(), flags);
  if (fd < 0) return Unexpected(LastErrno());
  return File(fd, false);
}

OsResult<File> File::OpenForUpdate(std::string_view path) {
  if (HasZero(path)) return Unexpected(ZeroByteError());
  const int fd = ::open(std::string(path).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return Unexpected(LastErrno());
  return File(fd, false);
}

OsResult<File> File::Create(std::string_view path, CreateOptions options) {
  if (HasZero(path)) return Unexpected(ZeroByteError());
  int flags = O_RDWR | O_CREAT | O_CLOEXEC;
  flags |= options.exclusive ? O_EXCL : O_TRUNC;
  if (options.append) flags |= O_APPEND;
  const int fd = ::open(std::string(path).c_str(), flags,
                        static_cast<mode_t>(options.mode & 07777));
  if (fd < 0) return Unexpected(LastErrno());
  return File(fd, options.append);
}

OsResult<size_t> File::Read(char* buf, size_t n) {
  for (;;) {
    const ssize_t r = ::read(Fd(handle_), buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return Unexpected(LastErrno());
  }
}

OsResult<size_t> File::ReadAt(char* buf, size_t n, uint64_t offset) const {
  for (;;) {
    const ssize_t r = ::pread(Fd(handle_), buf, n, static_cast<off_t>(offset));
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return Unexpected(LastErrno());
  }
}

MaybeOsError File::WriteAll(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t w = ::write(Fd(handle_), bytes.data(), bytes.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return LastErrno();
    }
    bytes.remove_prefix(static_cast<size_t>(w));
  }
  return std::nullopt;
}

MaybeOsError File::Sync() {
  if (::fsync(Fd(handle_)) != 0) return LastErrno();
  return std::nullopt;
}

OsResult<FileStatus> File::Status() const {
  struct stat st;
  if (::fstat(Fd(handle_), &st) != 0) return Unexpected(LastErrno());
  return FromStat(st);
}

MaybeOsError File::SetModTime(int64_t mtimeNs) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  // Floor division: a time before 1970 keeps its nanoseconds positive.
  int64_t sec = mtimeNs / 1000000000, nsec = mtimeNs % 1000000000;
  if (nsec < 0) {
    --sec;
    nsec += 1000000000;
  }
  times[1].tv_sec = static_cast<time_t>(sec);
  times[1].tv_nsec = static_cast<long>(nsec);
  if (::futimens(Fd(handle_), times) != 0) return LastErrno();
  return std::nullopt;
}

MaybeOsError File::SetPermissions(uint32_t mode) {
  if (::fchmod(Fd(handle_), static_cast<mode_t>(mode & 07777)) != 0) {
    return LastErrno();
  }
  return std::nullopt;
}

MaybeOsError File::TryLock() {
  if (::flock(Fd(handle_), LOCK_EX | LOCK_NB) != 0) {
    OsError e = LastErrno();
    if (e.code == EWOULDBLOCK) e.kind = ErrorKind::kLocked;
    return e;
  }
  return std::nullopt;
}

MaybeOsError File::Close() {
  if (handle_ == kNone) return std::nullopt;
  const int fd = Fd(std::exchange(handle_, kNone));
  if (::close(fd) != 0) return LastErrno();
  return std::nullopt;
}

OsResult<FileStatus> LinkStatus(std::string_view path) {
  if (HasZero(path)) return Unexpected(ZeroByteError());
  struct stat st;
  if (::lstat(std::string(path).c_str(), &st) != 0) {
    return Unexpected(LastErrno());
  }
  return FromStat(st);
}

OsResult<FileStatus> Status(std::string_view path) {
  if (HasZero(path)) return Unexpected(ZeroByteError());
  struct stat st;
  if (::stat(std::string(path).c_str(), &st) != 0) {
    return Unexpected(LastErrno());
  }
  return FromStat(st);
}

MaybeOsError Rename(std::string_view from, std::string_view to) {
  if (HasZero(from) || HasZero(to)) return ZeroByteError();
  if (::rename(std::string(from).c_str(), std::string(to).c_str()) != 0) {
    return LastErrno();
  }
  return std::nullopt;
}

namespace {

// renameat2 with flags; kNotSupported where the kernel (ENOSYS) or the file
// system (EINVAL) does not know the flag.
MaybeOsError RenameWithFlags(std::string_view from, std::string_view to,
                             unsigned flags) {
  if (HasZero(from) || HasZero(to)) return ZeroByteError();
#if defined(RENAME_EXCHANGE) && defined(RENAME_NOREPLACE)
  if (::renameat2(AT_FDCWD, std::string(from).c_str(), AT_FDCWD,
                  std::string(to).c_str(), flags) == 0) {
    return std::nullopt;
  }
  OsError e = LastErrno();
  if (e.code == EINVAL || e.code == ENOSYS || e.code == EOPNOTSUPP) {
    e.kind = ErrorKind::kNotSupported;
  }
  return e;
#else
  (void)flags;
  OsError e = ErrnoError(ENOSYS);
  e.kind = ErrorKind::kNotSupported;
  return e;
#endif
}

}  // namespace

MaybeOsError RenameNoReplace(std::string_view from, std::string_view to) {
#ifdef RENAME_NOREPLACE
  return RenameWithFlags(from, to, RENAME_NOREPLACE);
#else
  return RenameWithFlags(from, to, 0);
#endif
}

MaybeOsError Exchange(std::string_view a, std::string_view b) {
#ifdef RENAME_EXCHANGE
  return RenameWithFlags(a, b, RENAME_EXCHANGE);
#else
  return RenameWithFlags(a, b, 0);
#endif
}

MaybeOsError Link(std::string_view from, std::string_view to) {
  if (HasZero(from) || HasZero(to)) return ZeroByteError();
  if (::link(std::string(from).c_str(), std::string(to).c_str()) == 0) {
    return std::nullopt;
  }
  OsError e = LastErrno();
  // EPERM: the file system has no hard links (vfat, exfat).
  if (e.code == EXDEV || e.code == EPERM || e.code == EOPNOTSUPP ||
      e.code == EMLINK || e.code == ENOSYS) {
    e.kind = ErrorKind::kNotSupported;
  }
  return e;
}

MaybeOsError RemoveFile(std::string_view path) {
  if (HasZero(path)) return ZeroByteError();
  if (::unlink(std::string(path).c_str()) != 0) return LastErrno();
  return std::nullopt;
}

MaybeOsError RemoveFolder(std::string_view path) {
  if (HasZero(path)) return ZeroByteError();
  if (::rmdir(std::string(path).c_str()) != 0) return LastErrno();
  return std::nullopt;
}

MaybeOsError MakeFolder(std::string_view path) {
  if (HasZero(path)) return ZeroByteError();
  if (::mkdir(std::string(path).c_str(), 0777) != 0) return LastErrno();
  return std::nullopt;
}

MaybeOsError MakeSymbolicLink(std::string_view target, std::string_view link,
                              bool) {
  if (HasZero(target) || HasZero(link)) return ZeroByteError();
  if (::symlink(std::string(target).c_str(), std::string(link).c_str()) != 0) {
    return LastErrno();
  }
  return std::nullopt;
}

MaybeOsError SyncFolder(std::string_view path) {
  if (HasZero(path)) return ZeroByteError();
  const int fd =
      ::open(std::string(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return LastErrno();
  MaybeOsError e;
  // Some file systems cannot flush a folder; that is not a failure of ours.
  if (::fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP) {
    e = LastErrno();
  }
  ::close(fd);
  return e;
}

MaybeOsError SyncFile(std::string_view path) {
  if (HasZero(path)) return ZeroByteError();
  const int fd = ::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return LastErrno();
  MaybeOsError e;
  if (::fsync(fd) != 0) e = LastErrno();
  ::close(fd);
  return e;
}

MaybeOsError SetPermissions(std::string_view path, uint32_t mode) {
  if (HasZero(path)) return ZeroByteError();
  if (::chmod(std::string(path).c_str(), static_cast<mode_t>(mode & 07777)) !=
      0) {
    return LastErrno();
  }
  return std::nullopt;
}

OsResult<std::FILE*> OpenStdioForReading(std::string_view path) {
  if (HasZero(path)) return Unexpected(ZeroByteError());
  // "e": close-on-exec.
  std::FILE* f = std::fopen(std::string(path).c_str(), "rbe");
  if (f == nullptr) return Unexpected(LastErrno());
  return f;
}

MaybeOsError SeekStdio(std::FILE* file, int64_t delta) {
  if (::fseeko(file, static_cast<off_t>(delta), SEEK_CUR) != 0) {
    return LastErrno();
  }
  return std::nullopt;
}

OsResult<std::string> MakeUniqueFolder(std::string_view prefix) {
  if (HasZero(prefix)) return Unexpected(ZeroByteError());
  std::string path(prefix);
  path += "XXXXXX";
  if (::mkdtemp(path.data()) == nullptr) return Unexpected(LastErrno());
  return path;
}

}  // namespace platform
