#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "platform/path_rules.h"
#include "platform/paths.h"

namespace platform {

OsResult<std::string> AbsolutePath(std::string_view path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(ToFsPath(path), ec);
  if (ec) return Unexpected(ErrnoError(ec.value()));
  return FromFsPath(p);
}

OsResult<std::string> RealPath(std::string_view path) {
  const std::string p(path.empty() ? "." : path);
  char* real = ::realpath(p.c_str(), nullptr);
  if (real == nullptr) return Unexpected(ErrnoError(errno));
  std::string out(real);
  std::free(real);
  return out;
}

std::string StoredFileName(std::string_view path) {
  return std::string(FileNameOf(path));
}

OsResult<std::string> CurrentFolder() {
  std::string buf(256, '\0');
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return Unexpected(ErrnoError(errno));
    buf.resize(buf.size() * 2);
  }
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

MaybeOsError SetCurrentFolder(std::string_view path) {
  if (::chdir(std::string(path).c_str()) != 0) return ErrnoError(errno);
  return std::nullopt;
}

std::string ProgramPath(std::string_view path) { return std::string(path); }

bool ProgramCanOpen(std::string_view) { return true; }

std::string TempFolder() {
  const char* dir = std::getenv("TMPDIR");
  std::string out = dir != nullptr && dir[0] != '\0' ? dir : "/tmp";
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace platform
