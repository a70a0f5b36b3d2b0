#include <utility>

#include "platform/library.h"
#include "platform/path_rules.h"
#include "platform/win32_util.h"

namespace platform {

SharedLibrary::~SharedLibrary() {
  if (handle_ != nullptr) ::FreeLibrary(static_cast<HMODULE>(handle_));
}

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) ::FreeLibrary(static_cast<HMODULE>(handle_));
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

OsResult<SharedLibrary> SharedLibrary::Load(std::string_view path) {
  // A bare name is searched for by the system: only an absolute path takes
  // the literal form.
  const bool absolute = IsAbsolutePath(path);
  OsResult<std::wstring> wide =
      absolute ? win32::WidePath(path) : win32::Utf8ToWide(path);
  if (!wide) return Unexpected(wide.error());
  // A library named by an absolute path finds the libraries it needs beside
  // it first.
  const DWORD flags = absolute ? LOAD_WITH_ALTERED_SEARCH_PATH : 0;
  // No "insert a disk" box for a missing drive.
  DWORD oldMode = 0;
  ::SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX,
                       &oldMode);
  HMODULE h = ::LoadLibraryExW(wide->c_str(), nullptr, flags);
  const DWORD code = h == nullptr ? ::GetLastError() : 0;
  ::SetThreadErrorMode(oldMode, nullptr);
  if (h == nullptr) {
    // Named as dlerror names it: the path first, so that a message says
    // which file was tried.
    OsError e = win32::ErrorFromCode(code);
    e.text = std::string(path) + ": " + e.text;
    return Unexpected(std::move(e));
  }
  return SharedLibrary(h);
}

OsResult<void*> SharedLibrary::Symbol(const char* name) const {
  FARPROC fn = ::GetProcAddress(static_cast<HMODULE>(handle_), name);
  if (fn == nullptr) return Unexpected(win32::LastError());
  return reinterpret_cast<void*>(fn);
}

}  // namespace platform
