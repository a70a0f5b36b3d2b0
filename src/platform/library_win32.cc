#include "platform/win32_util.h"

#include <utility>

#include "platform/library.h"
#include "platform/path_rules.h"

namespace platform {
namespace {

OsError NotAbsolute(std::string_view path) {
  return OsError{ErrorKind::kOther, 0,
                 std::string(path) + ": not an absolute path"};
}

}  // namespace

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
  // A bare name would be looked for in the program's folder, the current
  // folder and PATH, where anyone may have put a file of that name.
  if (!IsAbsolutePath(path)) return Unexpected(NotAbsolute(path));
  OsResult<std::wstring> wide = win32::WidePath(path);
  if (!wide) return Unexpected(wide.error());
  // The file itself is opened at its path; the libraries it needs come from
  // its own folder and System32, never from the current folder or PATH.
  const DWORD flags =
      LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;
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
