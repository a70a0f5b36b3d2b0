#include "platform/win32_util.h"

#include <cerrno>
#include <cstring>

#include "platform/os_error.h"

namespace platform {
namespace {

// Codes the MinGW headers may not name.
constexpr DWORD kStoppedOnSymlink = 681;
constexpr DWORD kDiskQuotaExceeded = 1295;

ErrorKind KindOfErrno(int err) {
  switch (err) {
    case ENOENT:
      return ErrorKind::kNotFound;
    case ENOTDIR:
      return ErrorKind::kNotFolder;
    case EEXIST:
      return ErrorKind::kExists;
    case EACCES:
    case EPERM:
    case EROFS:
      return ErrorKind::kAccessDenied;
    case ENOSPC:
      return ErrorKind::kDiskFull;
    case EXDEV:
    case ENOSYS:
    case EMLINK:
      return ErrorKind::kNotSupported;
    default:
      return ErrorKind::kOther;
  }
}

ErrorKind KindOfCode(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ErrorKind::kNotFound;
    case ERROR_DIRECTORY:
      return ErrorKind::kNotFolder;
    case ERROR_CANT_RESOLVE_FILENAME:
    case kStoppedOnSymlink:
      return ErrorKind::kIsLink;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return ErrorKind::kExists;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_PRIVILEGE_NOT_HELD:
      return ErrorKind::kAccessDenied;
    case ERROR_SHARING_VIOLATION:
      return ErrorKind::kSharingViolation;
    case ERROR_LOCK_VIOLATION:
      return ErrorKind::kLocked;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case kDiskQuotaExceeded:
      return ErrorKind::kDiskFull;
    case ERROR_NOT_SAME_DEVICE:
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
    case ERROR_TOO_MANY_LINKS:
      return ErrorKind::kNotSupported;
    default:
      return ErrorKind::kOther;
  }
}

}  // namespace

OsError ErrnoError(int err) {
  return OsError{KindOfErrno(err), err, ErrnoText(err)};
}

std::string ErrnoText(int err) {
  char buf[256];
  if (strerror_s(buf, sizeof buf, err) != 0) {
    return "error " + std::to_string(err);
  }
  return buf;
}

namespace win32 {

OsError ErrorFromCode(DWORD code) {
  return OsError{KindOfCode(code), static_cast<int>(code), ErrorText(code)};
}

}  // namespace win32
}  // namespace platform
