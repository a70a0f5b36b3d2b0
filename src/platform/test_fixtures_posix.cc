#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/test_fixtures.h"

namespace platform::testing {
namespace {

constexpr uid_t kNobody = 65534;

}  // namespace

MaybeOsError MakeFifo(std::string_view path) {
  if (::mkfifo(std::string(path).c_str(), 0644) != 0) return ErrnoError(errno);
  return std::nullopt;
}

OsResult<std::vector<OpenFile>> OpenFilesOn(std::string_view path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path target = fs::canonical(std::string(path), ec);
  if (ec) return Unexpected(ErrnoError(ec.value()));
  std::vector<OpenFile> found;
  for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(it->path(), link_ec) != target || link_ec) continue;
    const int fd = std::stoi(it->path().filename().string());
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) found.push_back({fd, (flags & FD_CLOEXEC) == 0});
  }
  if (ec) return Unexpected(ErrnoError(ec.value()));
  return found;
}

uint32_t SetCreationMask(uint32_t mask) {
  return static_cast<uint32_t>(::umask(static_cast<mode_t>(mask & 0777)));
}

bool RenamesOverOpenFiles() { return true; }

FileHeldWithoutSharing::FileHeldWithoutSharing(std::string_view path)
    : handle_(::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC)) {
  if (handle_ < 0) error_ = ErrnoError(errno);
}

void FileHeldWithoutSharing::Release() {
  if (handle_ < 0) return;
  ::close(static_cast<int>(handle_));
  handle_ = -1;
}

bool HasFilePrivileges() { return ::geteuid() == 0; }

ScopedNoFilePrivileges::ScopedNoFilePrivileges()
    : dropped_(HasFilePrivileges()) {
  if (dropped_) ::setfsuid(kNobody);
}

ScopedNoFilePrivileges::~ScopedNoFilePrivileges() {
  if (dropped_) ::setfsuid(0);
}

MaybeOsError MountSmallFileSystem(std::string_view dir, uint64_t bytes) {
  const std::string options = "size=" + std::to_string(bytes);
  if (::mount("tmpfs", std::string(dir).c_str(), "tmpfs", 0, options.c_str()) !=
      0) {
    return ErrnoError(errno);
  }
  return std::nullopt;
}

MaybeOsError RemountReadOnly(std::string_view dir) {
  if (::mount(nullptr, std::string(dir).c_str(), nullptr,
              MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
    return ErrnoError(errno);
  }
  return std::nullopt;
}

MaybeOsError Unmount(std::string_view dir) {
  if (::umount2(std::string(dir).c_str(), MNT_DETACH) != 0) {
    return ErrnoError(errno);
  }
  return std::nullopt;
}

}  // namespace platform::testing
