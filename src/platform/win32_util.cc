#include "platform/win32_util.h"

#include <climits>

namespace platform::win32 {
namespace {

// Paths at least this long take the "\\?\" form: CreateDirectoryW's limit is
// MAX_PATH less room for an 8.3 file name.
constexpr size_t kLongPath = MAX_PATH - 12;

// 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
constexpr int64_t kEpochDelta = 116444736000000000LL;

bool StartsWith(std::wstring_view s, std::wstring_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

OsResult<std::wstring> Utf8ToWide(std::string_view utf8) {
  if (utf8.empty()) return std::wstring();
  if (utf8.size() > static_cast<size_t>(INT_MAX)) {
    return Unexpected(ErrorFromCode(ERROR_FILENAME_EXCED_RANGE));
  }
  const int in = static_cast<int>(utf8.size());
  const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS,
                                      utf8.data(), in, nullptr, 0);
  if (n <= 0) return Unexpected(LastError());
  std::wstring wide(static_cast<size_t>(n), L'\0');
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), in,
                            wide.data(), n) != n) {
    return Unexpected(LastError());
  }
  return wide;
}

std::string WideToUtf8(std::wstring_view wide) {
  if (wide.empty() || wide.size() > static_cast<size_t>(INT_MAX)) return {};
  const int in = static_cast<int>(wide.size());
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), in, nullptr, 0,
                                      nullptr, nullptr);
  if (n <= 0) return {};
  std::string utf8(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), in, utf8.data(), n, nullptr,
                        nullptr);
  return utf8;
}

OsResult<std::wstring> WidePath(std::string_view utf8) {
  // A zero byte would end the path early in every call.
  if (utf8.find('\0') != std::string_view::npos) {
    return Unexpected(ErrorFromCode(ERROR_INVALID_NAME));
  }
  OsResult<std::wstring> wide = Utf8ToWide(utf8);
  if (!wide) return wide;
  if (wide->size() < kLongPath || StartsWith(*wide, L"\\\\?\\") ||
      StartsWith(*wide, L"\\\\.\\")) {
    return wide;
  }
  // The long-path form is taken literally: normalise first, as the system
  // would have done with the short form.
  DWORD need = ::GetFullPathNameW(wide->c_str(), 0, nullptr, nullptr);
  if (need == 0) return Unexpected(LastError());
  std::wstring full(need, L'\0');
  DWORD got = ::GetFullPathNameW(wide->c_str(), need, full.data(), nullptr);
  if (got == 0 || got >= need) return Unexpected(LastError());
  full.resize(got);
  if (StartsWith(full, L"\\\\?\\") || StartsWith(full, L"\\\\.\\")) {
    return full;
  }
  if (StartsWith(full, L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

int64_t FileTimeToUnixNs(FILETIME t) {
  const int64_t ticks = static_cast<int64_t>(
      (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
  return (ticks - kEpochDelta) * 100;
}

FILETIME UnixNsToFileTime(int64_t ns) {
  // Floor division: a time before 1970 rounds down like a positive one.
  int64_t ticks = ns / 100;
  if (ns % 100 < 0) --ticks;
  const uint64_t v = static_cast<uint64_t>(ticks + kEpochDelta);
  FILETIME t;
  t.dwLowDateTime = static_cast<DWORD>(v & 0xFFFFFFFFu);
  t.dwHighDateTime = static_cast<DWORD>(v >> 32);
  return t;
}

}  // namespace platform::win32
