// Helpers shared by the Windows implementations of platform/: UTF-8 paths
// turned into the UTF-16 the wide API takes, and Windows error codes turned
// into OsError. Included only by *_win32.cc files.
//
// Thread safety: pure functions.
#ifndef PLATFORM_WIN32_UTIL_H_
#define PLATFORM_WIN32_UTIL_H_

// Windows 8 and later: FileIdInfo, GetFileInformationByHandleEx.
#if !defined(_WIN32_WINNT) || _WIN32_WINNT < 0x0602
#undef _WIN32_WINNT
#define _WIN32_WINNT 0x0602
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/os_error.h"

namespace platform::win32 {

// The OsError of a Windows error code (GetLastError()).
OsError ErrorFromCode(DWORD code);
// The OsError of GetLastError() now.
inline OsError LastError() { return ErrorFromCode(::GetLastError()); }

// UTF-16 of UTF-8 text. Invalid UTF-8 (which no Windows name can hold) is an
// error (ERROR_NO_UNICODE_TRANSLATION), never replaced or read in the ANSI
// code page.
OsResult<std::wstring> Utf8ToWide(std::string_view utf8);
// UTF-8 of UTF-16 text; an unpaired surrogate becomes U+FFFD.
std::string WideToUtf8(std::wstring_view wide);

// The form of a UTF-8 path to hand to a wide file call: UTF-16, and, for
// every path that is not already a "\\?\" or "\\.\" one, the "\\?\" form
// ("\\?\UNC\server\share\..." for a UNC path), whatever its length. That
// form is taken literally, so every path names the file the folder listing
// names, and the same file at every call: the names Win32 would change
// ("trail.", "space ", "NUL.jpg", "CON") are the files of those names, and
// paths longer than MAX_PATH work. The path is made absolute first (a
// relative one against the current folder, the current drive's root or the
// drive's current folder, as Win32 would) and normalised lexically: "/" to
// "\", "." and empty names left out, ".." resolved. Paths already in the
// "\\?\" or "\\.\" form, and the empty path, pass unchanged.
OsResult<std::wstring> WidePath(std::string_view utf8);

// A handle closed when it goes out of scope.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { Reset(); }
  Handle(Handle&& o) noexcept : h_(o.Release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      Reset();
      h_ = o.Release();
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE get() const { return h_; }
  bool ok() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE Release() {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return h;
  }
  void Reset() {
    if (ok()) ::CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

// A symbolic link, junction or mount point: a reparse point that names
// another file (IsReparseTagNameSurrogate). Other reparse points (cloud
// placeholders, deduplicated files) are the files themselves.
inline bool IsNameSurrogate(DWORD tag) { return (tag & 0x20000000u) != 0; }

// Permission bits of file attributes: only the read-only one counts.
inline uint32_t ModeOfAttributes(DWORD attrs) {
  const bool folder = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
  const bool readOnly = (attrs & FILE_ATTRIBUTE_READONLY) != 0;
  if (folder) return readOnly ? 0555 : 0777;
  return readOnly ? 0444 : 0666;
}

// 100-nanosecond intervals since 1601 <-> nanoseconds since 1970.
int64_t FileTimeToUnixNs(FILETIME t);
FILETIME UnixNsToFileTime(int64_t ns);

}  // namespace platform::win32

#endif  // PLATFORM_WIN32_UTIL_H_
