#include <cerrno>
#include <system_error>

#include "platform/os_error.h"

namespace platform {
namespace {

ErrorKind KindOf(int err) {
  switch (err) {
    case ENOENT:
      return ErrorKind::kNotFound;
    case ENOTDIR:
      return ErrorKind::kNotFolder;
    case ELOOP:
      return ErrorKind::kIsLink;
    case EEXIST:
      return ErrorKind::kExists;
    case EACCES:
    case EPERM:
    case EROFS:
      return ErrorKind::kAccessDenied;
    case ENOSPC:
    case EDQUOT:
      return ErrorKind::kDiskFull;
    case EXDEV:
    case EOPNOTSUPP:
    case ENOSYS:
    case EMLINK:
      return ErrorKind::kNotSupported;
    default:
      return ErrorKind::kOther;
  }
}

}  // namespace

OsError ErrnoError(int err) {
  return OsError{KindOf(err), err, ErrnoText(err)};
}

std::string ErrnoText(int err) {
  // The generic category's message is strerror's text, made thread-safely.
  return std::error_code(err, std::generic_category()).message();
}

}  // namespace platform
