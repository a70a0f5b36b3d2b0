#include <dlfcn.h>

#include <utility>

#include "platform/library.h"
#include "platform/path_rules.h"

namespace platform {
namespace {

// dlerror's text for the last failure of this thread.
OsError DlError() {
  const char* why = ::dlerror();
  return OsError{ErrorKind::kOther, 0, why != nullptr ? why : "unknown error"};
}

OsError NotAbsolute(std::string_view path) {
  return OsError{ErrorKind::kOther, 0,
                 std::string(path) + ": not an absolute path"};
}

}  // namespace

SharedLibrary::~SharedLibrary() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) ::dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

OsResult<SharedLibrary> SharedLibrary::Load(std::string_view path) {
  // dlopen searches for a name without a "/"; a relative path would depend
  // on the current folder.
  if (!IsAbsolutePath(path)) return Unexpected(NotAbsolute(path));
  void* h = ::dlopen(std::string(path).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) return Unexpected(DlError());
  return SharedLibrary(h);
}

OsResult<void*> SharedLibrary::Symbol(const char* name) const {
  ::dlerror();
  void* fn = ::dlsym(handle_, name);
  if (fn == nullptr) return Unexpected(DlError());
  return fn;
}

}  // namespace platform
