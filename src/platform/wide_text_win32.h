// UTF-8 to UTF-16 and back, and the system's text of a Windows error code,
// for the Windows implementations of platform/. Included only by *_win32.cc
// files, after <windows.h>.
//
// Thread safety: pure functions.
#ifndef PLATFORM_WIDE_TEXT_WIN32_H_
#define PLATFORM_WIDE_TEXT_WIN32_H_

#include <optional>
#include <string>
#include <string_view>

namespace platform::wide {

// The UTF-16 form of UTF-8 text; nullopt when `utf8` is not valid UTF-8
// (it is never read in the ANSI code page nor repaired).
inline std::optional<std::wstring> FromUtf8(std::string_view utf8) {
  if (utf8.empty()) return std::wstring();
  if (utf8.size() > 0x7fffffff) return std::nullopt;
  const int n =
      ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                            static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                        static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// True when `utf8` is valid UTF-8.
inline bool IsUtf8(std::string_view utf8) {
  return utf8.empty() ||
         (utf8.size() <= 0x7fffffff &&
          ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                static_cast<int>(utf8.size()), nullptr, 0) > 0);
}

// The UTF-8 form of UTF-16 text; an unpaired surrogate becomes U+FFFD.
inline std::string ToUtf8(std::wstring_view text) {
  if (text.empty() || text.size() > 0x7fffffff) return std::string();
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(),
                                      static_cast<int>(text.size()), nullptr, 0,
                                      nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                        out.data(), n, nullptr, nullptr);
  return out;
}

// The system's text for a Windows error code (GetLastError(),
// WSAGetLastError()) in UTF-8, without the trailing period and line break:
// "The system cannot find the file specified"; "" when the system has none
// (Wine has none for the Winsock codes).
inline std::string SystemErrorText(unsigned long code) {
  wchar_t* buffer = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n > 0 && buffer != nullptr) text = ToUtf8(std::wstring_view(buffer, n));
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' ||
                           text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  return text;
}

// SystemErrorText, or "error <code>" when the system has no text.
inline std::string ErrorText(unsigned long code) {
  std::string text = SystemErrorText(code);
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

}  // namespace platform::wide

#endif  // PLATFORM_WIDE_TEXT_WIN32_H_
