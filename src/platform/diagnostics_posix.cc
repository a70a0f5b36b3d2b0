#include <errno.h>
#include <execinfo.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/diagnostics.h"

namespace platform {

namespace {

bool WriteAll(int fd, std::string_view text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, p, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    p += written;
    left -= static_cast<size_t>(written);
  }
  return true;
}

}  // namespace

bool WriteToStandardError(std::string_view text) {
  return WriteAll(STDERR_FILENO, text);
}

bool WriteToStandardOutput(std::string_view text) {
  return WriteAll(STDOUT_FILENO, text);
}

std::vector<std::string> StackTrace() {
  void* frames[64];
  const int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  std::vector<std::string> lines;
  lines.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    lines.emplace_back(symbols != nullptr ? symbols[i] : "?");
  }
  std::free(symbols);
  return lines;
}

bool StandardOutputIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

}  // namespace platform
