#include "platform/win32_util.h"

#include "platform/path_rules.h"
#include "platform/paths.h"

namespace platform {
namespace {

// GetFinalPathNameByHandleW's "\\?\C:\a" as "C:\a", "\\?\UNC\s\x" as "\\s\x".
std::wstring WithoutLongPrefix(std::wstring p) {
  if (p.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + p.substr(8);
  if (p.rfind(L"\\\\?\\", 0) == 0 && p.size() >= 6 && p[5] == L':') {
    return p.substr(4);
  }
  return p;
}

// Whether the path (in the "\\?\" form) names the file open as `file`.
bool NamesFile(const std::wstring& path, HANDLE file) {
  win32::ScopedHandle other(::CreateFileW(
      path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION a;
  BY_HANDLE_FILE_INFORMATION b;
  return other.ok() && ::GetFileInformationByHandle(file, &a) &&
         ::GetFileInformationByHandle(other.get(), &b) &&
         a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
         a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

}  // namespace

OsResult<std::string> AbsolutePath(std::string_view path) {
  OsResult<std::wstring> wide = win32::WidePath(path);
  if (!wide) return Unexpected(wide.error());
  if (wide->rfind(L"\\\\?\\", 0) == 0) {
    return win32::WideToUtf8(WithoutLongPrefix(std::move(*wide)));
  }
  // A device path ("\\.\"), or the empty path: the system's own form.
  DWORD need = ::GetFullPathNameW(wide->c_str(), 0, nullptr, nullptr);
  if (need == 0) return Unexpected(win32::LastError());
  std::wstring full(need, L'\0');
  DWORD got = ::GetFullPathNameW(wide->c_str(), need, full.data(), nullptr);
  if (got == 0 || got >= need) return Unexpected(win32::LastError());
  full.resize(got);
  return win32::WideToUtf8(WithoutLongPrefix(std::move(full)));
}

OsResult<std::string> RealPath(std::string_view path) {
  OsResult<std::wstring> wide = win32::WidePath(path.empty() ? "." : path);
  if (!wide) return Unexpected(wide.error());
  // No access rights asked: only the name is read. Backup semantics let a
  // folder be opened.
  win32::ScopedHandle h(::CreateFileW(
      wide->c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.ok()) return Unexpected(win32::LastError());
  const DWORD kFlags = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
  std::wstring final;
  DWORD need = ::GetFinalPathNameByHandleW(h.get(), nullptr, 0, kFlags);
  if (need != 0) {
    final.assign(need, L'\0');
    DWORD got =
        ::GetFinalPathNameByHandleW(h.get(), final.data(), need, kFlags);
    if (got == 0 || got >= need) {
      final.clear();
    } else {
      final.resize(got);
    }
  }
  // Where the system cannot tell the name (Wine past MAX_PATH), or tells
  // one that is not this file's (Wine drops the trailing dot of a folder's
  // name), the file is the one the absolute path names: that path, its
  // links unresolved.
  if (final.empty() || !NamesFile(final, h.get())) {
    return AbsolutePath(path.empty() ? "." : path);
  }
  return win32::WideToUtf8(WithoutLongPrefix(std::move(final)));
}

std::string StoredFileName(std::string_view path) {
  const std::string_view given = FileNameOf(path);
  // A name with wildcards would be taken for a pattern.
  if (given.empty() || given == "." || given == ".." ||
      given.find_first_of("*?") != std::string_view::npos) {
    return std::string(given);
  }
  OsResult<std::wstring> wide = win32::WidePath(path);
  if (!wide) return std::string(given);
  WIN32_FIND_DATAW data;
  HANDLE find = ::FindFirstFileExW(wide->c_str(), FindExInfoBasic, &data,
                                   FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return std::string(given);
  ::FindClose(find);
  return win32::WideToUtf8(data.cFileName);
}

std::string ProgramPath(std::string_view path) {
  OsResult<std::wstring> wide = win32::WidePath(path);
  if (!wide || wide->empty()) return std::string(path);
  return win32::WideToUtf8(*wide);
}

bool ProgramCanOpen(std::string_view programPath) {
  OsResult<std::wstring> wide = win32::Utf8ToWide(programPath);
  return wide && wide->size() < MAX_PATH;
}

OsResult<std::string> CurrentFolder() {
  DWORD need = ::GetCurrentDirectoryW(0, nullptr);
  if (need == 0) return Unexpected(win32::LastError());
  std::wstring dir(need, L'\0');
  DWORD got = ::GetCurrentDirectoryW(need, dir.data());
  if (got == 0 || got >= need) return Unexpected(win32::LastError());
  dir.resize(got);
  return win32::WideToUtf8(WithoutLongPrefix(std::move(dir)));
}

MaybeOsError SetCurrentFolder(std::string_view path) {
  // The current folder cannot take the long-path form.
  OsResult<std::wstring> wide = win32::Utf8ToWide(path);
  if (!wide) return wide.error();
  if (!::SetCurrentDirectoryW(wide->c_str())) return win32::LastError();
  return std::nullopt;
}

std::string TempFolder() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = ::GetTempPathW(MAX_PATH + 2, buf);
  if (n == 0 || n > MAX_PATH + 1) return ".";
  std::wstring dir(buf, n);
  while (dir.size() > 3 && (dir.back() == L'\\' || dir.back() == L'/')) {
    dir.pop_back();
  }
  return win32::WideToUtf8(dir);
}

}  // namespace platform
