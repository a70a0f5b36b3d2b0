// Helpers shared by the Windows implementations of platform/, each written
// once: UTF-8 turned into the UTF-16 the wide API takes and back, paths in
// the form the file calls take, Windows error codes turned into the system's
// text and into OsError, and a handle closed when it goes out of scope.
// Included only by *_win32.cc files, first: it brings <windows.h> as all of
// them take it (win32_headers.h).
//
// Thread safety: pure functions; a ScopedHandle is not shared between
// threads.
#ifndef PLATFORM_WIN32_UTIL_H_
#define PLATFORM_WIN32_UTIL_H_

#include "platform/win32_headers.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/os_error.h"

namespace platform::win32 {

// The system's text for a Windows error code (GetLastError(),
// WSAGetLastError()) in UTF-8, without the trailing period and line break:
// "The system cannot find the file specified"; "" when the system has none
// (Wine has none for the Winsock codes).
std::string SystemErrorText(DWORD code);
// SystemErrorText, or "Windows error <code>" when the system has none.
std::string ErrorText(DWORD code);

// The OsError of a Windows error code (GetLastError()), its text ErrorText's.
OsError ErrorFromCode(DWORD code);
// The OsError of GetLastError() now.
inline OsError LastError() { return ErrorFromCode(::GetLastError()); }

// UTF-16 of UTF-8 text. Invalid UTF-8 (which no Windows name can hold) is an
// error (ERROR_NO_UNICODE_TRANSLATION), never replaced or read in the ANSI
// code page.
OsResult<std::wstring> Utf8ToWide(std::string_view utf8);
// UTF-16 of UTF-8 text to be shown, not to name anything (a console's text):
// converted whole, bytes that are not UTF-8 (a character the writer cut)
// become U+FFFD.
std::wstring Utf8ToWideReplacing(std::string_view utf8);
// UTF-8 of UTF-16 text; an unpaired surrogate becomes U+FFFD.
std::string WideToUtf8(std::wstring_view wide);

// The form of a UTF-8 path to hand to a wide file call: UTF-16 in the
// literal "\\?\" form ("\\?\UNC\server\share\..." for a UNC path), for
// every path, relative or absolute, short or long. The system takes that form
// as written, so every path names the file the folder listing names, and the
// same file at every call: the names Win32 would change ("trail.", "space ",
// "NUL.jpg", "CON") are the files of those names, and paths longer than
// MAX_PATH work. The path is made absolute first (a relative one against the
// current folder, the current drive's root or the drive's current folder, as
// Win32 would) and normalised lexically: "/" to "\", "." and empty names
// left out, ".." taking away the name before it but never the drive or the
// share. Unchanged: the empty path, paths already in the "\\?\" or "\\.\"
// form, and a UNC path without a share (the call's error will tell).
// Errors: invalid UTF-8 (ERROR_NO_UNICODE_TRANSLATION), a zero byte
// (ERROR_INVALID_NAME).
OsResult<std::wstring> WidePath(std::string_view utf8);

// A handle closed when it goes out of scope: none (INVALID_HANDLE_VALUE),
// or one of ours that nothing else closes. CreateFileW's failure
// (INVALID_HANDLE_VALUE) and other calls' (null) both read as !ok().
class ScopedHandle {
 public:
  ScopedHandle() = default;
  explicit ScopedHandle(HANDLE h) : h_(h) {}
  ~ScopedHandle() { Reset(); }
  ScopedHandle(ScopedHandle&& o) noexcept : h_(o.Release()) {}
  ScopedHandle& operator=(ScopedHandle&& o) noexcept {
    if (this != &o) {
      Reset();
      h_ = o.Release();
    }
    return *this;
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;

  HANDLE get() const { return h_; }
  bool ok() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE Release() {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return h;
  }
  // Closes the handle now; the object holds none after.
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
