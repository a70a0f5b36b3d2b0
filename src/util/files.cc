#include "util/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/log.h"
#include "util/files_testing.h"

namespace util {
namespace {

namespace fs = std::filesystem;

// The call that flushes an open folder; tests replace it to make it fail.
std::atomic<DirFsyncFn> g_dir_fsync{&::fsync};

// After the rename the replacement has happened: a folder that cannot be
// flushed only weakens its durability across a power loss. Callers must not
// take the placed file for a failure (they would act as if the target still
// held its old content), so the flush error becomes a warning.
void SyncDirAfterRename(const std::string& target) {
  if (auto e = SyncDir(DirOf(target))) {
    base::log::Warn("replaced, but the folder could not be flushed",
                    {{"path", target}, {"error", e->text()}});
  }
}

// Closes a descriptor when it goes out of scope; close errors are ignored
// because every write that matters is flushed and checked before.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Creates the folder of dstPath with its parents when it does not exist.
// Other status errors are left for the open that follows to report.
base::MaybeError EnsureParent(const std::string& dstPath) {
  std::string dir = DirOf(dstPath);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return base::Error("mkdir " + dir + ": " + ec.message());
  }
  return std::nullopt;
}

base::MaybeError WriteAll(int fd, const char* data, size_t n,
                          const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return FileError("write", path, errno);
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return std::nullopt;
}

// Copies every byte from in to out.
base::MaybeError CopyBytes(int in, const std::string& inPath, int out,
                           const std::string& outPath) {
  std::vector<char> buf(256 * 1024);
  for (;;) {
    ssize_t r = ::read(in, buf.data(), buf.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      return FileError("read", inPath, errno);
    }
    if (r == 0) return std::nullopt;
    if (auto e = WriteAll(out, buf.data(), static_cast<size_t>(r), outPath)) {
      return e;
    }
  }
}

}  // namespace

base::Error FileError(std::string_view op, const std::string& path, int err) {
  return base::Error(std::string(op) + " " + path + ": " +
                     std::error_code(err, std::generic_category()).message());
}

std::string DirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  size_t end = path.find_last_not_of('/', slash);
  if (end == std::string::npos) return "/";
  return path.substr(0, end + 1);
}

base::MaybeError CopyFile(const std::string& srcPath,
                          const std::string& dstPath) {
  Fd in(::open(srcPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.ok()) return FileError("open", srcPath, errno);
  if (auto e = EnsureParent(dstPath)) return e;
  Fd out(
      ::open(dstPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0777));
  if (!out.ok()) return FileError("open", dstPath, errno);
  return CopyBytes(in.get(), srcPath, out.get(), dstPath);
}

base::MaybeError SyncFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return FileError("open", path, errno);
  if (::fsync(fd.get()) != 0) return FileError("fsync", path, errno);
  return std::nullopt;
}

base::MaybeError SyncDir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) return FileError("open", dir, errno);
  // Some file systems cannot flush a folder; that is not a failure of ours.
  if (g_dir_fsync.load()(fd.get()) != 0 && errno != EINVAL &&
      errno != ENOTSUP) {
    return FileError("fsync", dir, errno);
  }
  return std::nullopt;
}

base::Result<bool> LinkOrCopy(const std::string& src, const std::string& dst) {
  if (::link(src.c_str(), dst.c_str()) == 0) return true;
  int err = errno;
  if (err != EXDEV && err != EPERM && err != EOPNOTSUPP && err != EMLINK &&
      err != ENOSYS) {
    return base::Unexpected(FileError("link", dst, err));
  }
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.ok()) return base::Unexpected(FileError("open", src, errno));
  Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!out.ok()) return base::Unexpected(FileError("open", dst, errno));
  if (auto e = CopyBytes(in.get(), src, out.get(), dst)) {
    ::unlink(dst.c_str());
    return base::Unexpected(*e);
  }
  return false;
}

base::MaybeError ReplaceFile(const std::string& tmp,
                             const std::string& target) {
  if (auto e = SyncFile(tmp)) return e;
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    return FileError("rename", target, errno);
  }
  SyncDirAfterRename(target);
  return std::nullopt;
}

std::string TempNameBeside(const std::string& dst) {
  static std::atomic<uint64_t> counter{0};
  std::string dir = DirOf(dst);
  if (dir.back() != '/') dir += '/';
  return dir + ".tmp-" + std::to_string(::getpid()) + "-" +
         std::to_string(counter.fetch_add(1) + 1);
}

base::MaybeError CopyFileDurably(const std::string& srcPath,
                                 const std::string& dstPath) {
  Fd in(::open(srcPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.ok()) return FileError("open", srcPath, errno);
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return FileError("stat", srcPath, errno);
  if (auto e = EnsureParent(dstPath)) return e;
  std::string tmp = TempNameBeside(dstPath);
  base::MaybeError err;
  {
    Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!out.ok()) return FileError("open", tmp, errno);
    err = CopyBytes(in.get(), srcPath, out.get(), tmp);
    if (!err && ::fchmod(out.get(), st.st_mode & 07777) != 0) {
      err = FileError("chmod", tmp, errno);
    }
    // After the last write, which would set the time again. The access time
    // is left as it is.
    const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
    if (!err && ::futimens(out.get(), times) != 0) {
      err = FileError("futimens", tmp, errno);
    }
    if (!err && ::fsync(out.get()) != 0) err = FileError("fsync", tmp, errno);
  }
  if (!err && ::rename(tmp.c_str(), dstPath.c_str()) != 0) {
    err = FileError("rename", dstPath, errno);
  }
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  SyncDirAfterRename(dstPath);
  return std::nullopt;
}

base::MaybeError WriteFileReplacing(const std::string& path,
                                    std::string_view bytes, bool durable) {
  std::string tmp = TempNameBeside(path);
  base::MaybeError err;
  {
    Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!out.ok()) return FileError("open", tmp, errno);
    err = WriteAll(out.get(), bytes.data(), bytes.size(), tmp);
    if (!err && durable && ::fsync(out.get()) != 0) {
      err = FileError("fsync", tmp, errno);
    }
  }
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) {
    err = FileError("rename", path, errno);
  }
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  if (durable) SyncDirAfterRename(path);
  return std::nullopt;
}

base::MaybeError SetPermissions(const std::string& path, uint32_t mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode & 07777)) != 0) {
    return FileError("chmod", path, errno);
  }
  return std::nullopt;
}

DirFsyncFn SetDirFsyncForTesting(DirFsyncFn fn) {
  return g_dir_fsync.exchange(fn ? fn : &::fsync);
}

base::MaybeError RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return FileError("remove", path, errno);
  }
  return std::nullopt;
}

base::MaybeError WriteWholeFile(const std::string& path,
                                const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return FileError("open", path, errno);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return FileError("write", path, err);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return FileError("close", path, errno);
  return std::nullopt;
}

base::Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Unexpected(FileError("open", path, errno));
  std::string bytes;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return base::Unexpected(FileError("read", path, err));
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return bytes;
}

}  // namespace util
