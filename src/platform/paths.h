// Paths as the operating system resolves them. Every path in the service is
// UTF-8 text in a std::string; the implementations convert at the call (to
// UTF-16 on Windows, never through the ANSI code page).
//
// std::filesystem is the one place to be careful: on Windows (MinGW's
// libstdc++) fs::path(std::string) and path.string() use the ANSI code page,
// which cannot spell most names. A path of ours becomes an fs::path only
// through ToFsPath, and comes back only through FromFsPath.
//
// Thread safety: every function may be called from any thread; AbsolutePath
// reads the process's current folder.
#ifndef PLATFORM_PATHS_H_
#define PLATFORM_PATHS_H_

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/os_error.h"

namespace platform {

// The fs::path of a UTF-8 path. On Windows, invalid UTF-8 throws
// std::filesystem::filesystem_error (no Windows name can hold it).
inline std::filesystem::path ToFsPath(std::string_view utf8) {
  return std::filesystem::path(std::u8string(
      reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

// The UTF-8 text of an fs::path.
inline std::string FromFsPath(const std::filesystem::path& p) {
  const std::u8string u8 = p.u8string();
  return std::string(reinterpret_cast<const char*>(u8.data()), u8.size());
}

// The absolute form of path against the current folder, symbolic links not
// resolved. POSIX: the current folder joined with path, as given;
// Windows: the form of GetFullPathNameW ("/" becomes "\", "." and ".."
// resolved, a drive-relative path completed) without changing any name: a name
// with a trailing dot or space, or a device's name, stays as written, as the
// file system stores it.
OsResult<std::string> AbsolutePath(std::string_view path);

// The absolute form of path with every symbolic link (junction, mount point)
// resolved and, on Windows, every element in its stored letter case:
// realpath(3); GetFinalPathNameByHandleW without the "\\?\" prefix, or
// AbsolutePath's form where the system cannot tell the final name. The file
// must exist.
OsResult<std::string> RealPath(std::string_view path);

// The last element of path as its folder stores it. POSIX names are bytes
// that match only themselves: path's own last element, without a call.
// Windows matches names ignoring letter case: the stored spelling
// (FindFirstFileExW), or the name as given when there is no such file.
std::string StoredFileName(std::string_view path);

// path in the form to give another program (a codec) as an argument, so that
// its own file calls name the very file the service's calls name. POSIX:
// path as given. Windows: the "\\?\" form of WidePath, which the program's C
// library hands on to the system unchanged and the system takes literally:
// a name that Win32's path rules would change (a trailing dot or space) or
// take for a device ("NUL.jpg", a folder "CON") names the file itself. A
// path that cannot take that form is returned as given.
std::string ProgramPath(std::string_view path);

// Whether another program's file calls can open a path in ProgramPath's
// form. POSIX: always. Windows: when it is shorter than MAX_PATH (260)
// UTF-16 units, the most a program that is not long-path aware opens
// through its C library (ANSI file calls), even in the "\\?\" form.
bool ProgramCanOpen(std::string_view programPath);

// The process's current folder, and changing it (for the whole process).
OsResult<std::string> CurrentFolder();
MaybeOsError SetCurrentFolder(std::string_view path);

// The folder for temporary files (TMPDIR, else /tmp; GetTempPathW), without
// a trailing separator.
std::string TempFolder();

}  // namespace platform

#endif  // PLATFORM_PATHS_H_
