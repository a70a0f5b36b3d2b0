// Shared libraries loaded at run time: dlopen and dlsym on POSIX,
// LoadLibraryExW and GetProcAddress on Windows.
//
// Thread safety: Load may be called from any thread; a SharedLibrary's
// Symbol may be called from several threads at once.
#ifndef PLATFORM_LIBRARY_H_
#define PLATFORM_LIBRARY_H_

#include <string>
#include <string_view>

#include "platform/os_error.h"

namespace platform {

class SharedLibrary {
 public:
  SharedLibrary() = default;
  // Unloads the library: nothing it handed out may be used after.
  ~SharedLibrary();
  SharedLibrary(SharedLibrary&& other) noexcept;
  SharedLibrary& operator=(SharedLibrary&& other) noexcept;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // Loads the library at the absolute `path`, from there and nowhere else:
  // nothing is searched for it, so no file of its name in the current
  // folder, beside the program or on PATH / LD_LIBRARY_PATH can take its
  // place. A path that is not absolute is refused without a load. On
  // Windows the libraries it needs come from its own folder and System32
  // only. All of its symbols are resolved now (RTLD_NOW) and kept to it
  // (RTLD_LOCAL). The error's text is dlerror's, or on Windows the path
  // and FormatMessageW's text ("<path>: <text>", as dlerror puts it).
  static OsResult<SharedLibrary> Load(std::string_view path);

  // The address of the exported symbol `name`.
  OsResult<void*> Symbol(const char* name) const;

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

}  // namespace platform

#endif  // PLATFORM_LIBRARY_H_
