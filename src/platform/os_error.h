// The error of an operating-system call, as the rest of the service sees it:
// a category that callers test (a missing file, one that exists, a refused
// link) and the system's own text for messages. Callers never look at errno
// or GetLastError themselves.
//
// On POSIX the text is strerror's ("No such file or directory"); on Windows
// it is FormatMessageW's, converted to UTF-8, without its trailing period and
// line break. The kinds below are the categories callers tell apart; every
// other failure is kOther, and still carries its text.
//
// Thread safety: values; the functions are pure.
#ifndef PLATFORM_OS_ERROR_H_
#define PLATFORM_OS_ERROR_H_

#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "base/error.h"

namespace platform {

enum class ErrorKind {
  kOther,
  // No file or folder of that name: ENOENT; ERROR_FILE_NOT_FOUND,
  // ERROR_PATH_NOT_FOUND.
  kNotFound,
  // An element of the path that should be a folder is not one: ENOTDIR;
  // ERROR_DIRECTORY.
  kNotFolder,
  // A symbolic link (on Windows a reparse point that names another file: a
  // symbolic link, a junction, a mount point) where a no-follow open refuses
  // one: ELOOP; ERROR_STOPPED_ON_SYMLINK.
  kIsLink,
  // The name is taken: EEXIST; ERROR_FILE_EXISTS, ERROR_ALREADY_EXISTS.
  kExists,
  // EACCES, EPERM, EROFS; ERROR_ACCESS_DENIED, ERROR_WRITE_PROTECT.
  kAccessDenied,
  // Another program holds the file open in a way that forbids the call
  // (Windows: ERROR_SHARING_VIOLATION); never on POSIX.
  kSharingViolation,
  // ENOSPC, EDQUOT; ERROR_DISK_FULL, ERROR_HANDLE_DISK_FULL.
  kDiskFull,
  // The file system cannot do this here: EXDEV, EOPNOTSUPP, ENOSYS, EMLINK;
  // ERROR_NOT_SAME_DEVICE, ERROR_NOT_SUPPORTED, ERROR_INVALID_FUNCTION,
  // ERROR_TOO_MANY_LINKS. Link also counts a refusal of the file system
  // (EPERM; ERROR_ACCESS_DENIED) here: FAT32 and exFAT have no hard links.
  kNotSupported,
  // A lock held by someone else (EWOULDBLOCK of flock; ERROR_LOCK_VIOLATION
  // of LockFileEx).
  kLocked,
};

struct OsError {
  ErrorKind kind = ErrorKind::kOther;
  int code = 0;      // errno, or the Windows error code
  std::string text;  // the system's text for code
};

template <typename T>
using OsResult = tl::expected<T, OsError>;
using MaybeOsError = std::optional<OsError>;

inline tl::unexpected<OsError> Unexpected(OsError e) {
  return tl::unexpected<OsError>(std::move(e));
}

// The OsError of a C library errno value (fopen, fread, a library that sets
// errno), on every platform.
OsError ErrnoError(int err);

// The text of a C library errno value.
std::string ErrnoText(int err);

// A fresh base::Error "<op> <path>: <text>".
inline base::Error ToError(std::string_view op, std::string_view path,
                           const OsError& e) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += e.text;
  return base::Error(std::move(text));
}

}  // namespace platform

#endif  // PLATFORM_OS_ERROR_H_
