#include "platform/win32_util.h"

#include <climits>

namespace platform::win32 {
namespace {

// 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
constexpr int64_t kEpochDelta = 116444736000000000LL;

bool StartsWith(std::wstring_view s, std::wstring_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// "C:\..." or "\\server\share\..." (either separator): a path that names
// the same file whatever the current folder.
bool IsFullyQualified(std::wstring_view p) {
  if (p.size() >= 3 && p[1] == L':' && IsSeparator(p[2])) return true;
  return p.size() >= 2 && IsSeparator(p[0]) && IsSeparator(p[1]);
}

// The "\\?\" form of a fully qualified path: "/" as "\", empty and "."
// names left out, ".." taking away the name before it (never the drive or
// the share), a trailing separator kept. Every other name is kept as written,
// trailing dots and spaces and device names ("NUL.jpg", "CON") included, which
// is how the file system stores them. A UNC path without a share is returned as
// given: the call's error will tell.
std::wstring LongForm(std::wstring_view p) {
  std::wstring out;
  size_t at = 0;
  if (p[1] == L':') {
    out = L"\\\\?\\";
    out.append(p.substr(0, 2));
    at = 3;
  } else {
    // \\server\share
    size_t server = 2;
    size_t serverEnd = server;
    while (serverEnd < p.size() && !IsSeparator(p[serverEnd])) ++serverEnd;
    size_t shareEnd = serverEnd + 1;
    while (shareEnd < p.size() && !IsSeparator(p[shareEnd])) ++shareEnd;
    if (serverEnd == server || serverEnd + 1 >= shareEnd ||
        shareEnd > p.size()) {
      return std::wstring(p);
    }
    out = L"\\\\?\\UNC\\";
    out.append(p.substr(server, serverEnd - server));
    out.push_back(L'\\');
    out.append(p.substr(serverEnd + 1, shareEnd - serverEnd - 1));
    at = shareEnd;
  }
  const size_t root = out.size();
  while (at < p.size()) {
    size_t end = at;
    while (end < p.size() && !IsSeparator(p[end])) ++end;
    const std::wstring_view name = p.substr(at, end - at);
    at = end + 1;
    if (name.empty() || name == L".") continue;
    if (name == L"..") {
      const size_t cut = out.rfind(L'\\');
      if (out.size() > root && cut != std::wstring::npos && cut >= root) {
        out.resize(cut);
      }
      continue;
    }
    out.push_back(L'\\');
    out.append(name);
  }
  // A drive's root keeps its separator ("\\?\C:" would be the volume), and
  // so does a path that ends in one: it names a folder only.
  if (out.size() == root || IsSeparator(p.back())) out.push_back(L'\\');
  return out;
}

}  // namespace

std::string SystemErrorText(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring_view text;
  if (n != 0 && buffer != nullptr) text = std::wstring_view(buffer, n);
  // "The system cannot find the file specified.\r\n" ends a sentence; the
  // service's messages go on after it.
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' ||
                           text.back() == L' ' || text.back() == L'.')) {
    text.remove_suffix(1);
  }
  std::string utf8 = WideToUtf8(text);
  if (buffer != nullptr) ::LocalFree(buffer);
  return utf8;
}

std::string ErrorText(DWORD code) {
  std::string text = SystemErrorText(code);
  if (text.empty()) text = "Windows error " + std::to_string(code);
  return text;
}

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

std::wstring Utf8ToWideReplacing(std::string_view utf8) {
  if (utf8.empty() || utf8.size() > static_cast<size_t>(INT_MAX)) return {};
  const int in = static_cast<int>(utf8.size());
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), in, nullptr, 0);
  if (n <= 0) return {};
  std::wstring wide(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), in, wide.data(), n);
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
  if (!wide || wide->empty() || StartsWith(*wide, L"\\\\?\\") ||
      StartsWith(*wide, L"\\\\.\\")) {
    return wide;
  }
  std::wstring full;
  if (!IsFullyQualified(*wide)) {
    // Completed the way the system completes it: against the current folder
    // ("a\b"), the current drive's root ("\a") or the drive's current folder
    // ("C:a"). Only the base is asked of the system, so that the names of
    // the path itself are kept as they are.
    const bool rooted = IsSeparator((*wide)[0]);
    const bool onDrive = wide->size() >= 2 && (*wide)[1] == L':';
    const std::wstring base = rooted    ? L"\\"
                              : onDrive ? wide->substr(0, 2)
                                        : L".";
    DWORD need = ::GetFullPathNameW(base.c_str(), 0, nullptr, nullptr);
    if (need == 0) return Unexpected(LastError());
    full.assign(need, L'\0');
    DWORD got = ::GetFullPathNameW(base.c_str(), need, full.data(), nullptr);
    if (got == 0 || got >= need) return Unexpected(LastError());
    full.resize(got);
    if (StartsWith(full, L"\\\\?\\UNC\\")) {
      full = L"\\\\" + full.substr(8);
    } else if (StartsWith(full, L"\\\\?\\")) {
      full = full.substr(4);
    }
    full.push_back(L'\\');
    full.append(*wide, onDrive ? 2 : 0);
    if (!IsFullyQualified(full)) {
      return Unexpected(ErrorFromCode(ERROR_BAD_PATHNAME));
    }
  } else {
    full = std::move(*wide);
  }
  return LongForm(full);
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
