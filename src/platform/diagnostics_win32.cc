#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "platform/diagnostics.h"
#include "platform/wide_text_win32.h"

namespace platform {

namespace {

// The bytes as they are: the console's code page is UTF-8 from start-up
// (see startup_win32.cc), so a console shows them as the C runtime's binary
// mode did.
void WriteAll(DWORD which, std::string_view text) {
  const HANDLE h = ::GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    DWORD written = 0;
    const DWORD piece = static_cast<DWORD>(std::min<size_t>(left, 1u << 30));
    if (!::WriteFile(h, p, piece, &written, nullptr) || written == 0) break;
    p += written;
    left -= written;
  }
}

}  // namespace

void WriteToStandardError(std::string_view text) {
  WriteAll(STD_ERROR_HANDLE, text);
}

void WriteToStandardOutput(std::string_view text) {
  WriteAll(STD_OUTPUT_HANDLE, text);
}

std::vector<std::string> StackTrace() {
  void* frames[64];
  const USHORT n = ::RtlCaptureStackBackTrace(0, 64, frames, nullptr);
  std::vector<std::string> lines;
  lines.reserve(n);
  for (USHORT i = 0; i < n; ++i) {
    char line[512];
    HMODULE module = nullptr;
    wchar_t path[MAX_PATH];
    DWORD len = 0;
    if (::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                 GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                             static_cast<LPCWSTR>(frames[i]), &module)) {
      len = ::GetModuleFileNameW(module, path, MAX_PATH);
    }
    if (len == 0) {
      std::snprintf(line, sizeof line, "? [%p]", frames[i]);
      lines.emplace_back(line);
      continue;
    }
    std::wstring_view name(path, len);
    if (const size_t slash = name.find_last_of(L"\\/");
        slash != std::wstring_view::npos) {
      name.remove_prefix(slash + 1);
    }
    const unsigned long long offset = reinterpret_cast<uintptr_t>(frames[i]) -
                                      reinterpret_cast<uintptr_t>(module);
    std::snprintf(line, sizeof line, "%s+0x%llx [%p]",
                  wide::ToUtf8(name).c_str(), offset, frames[i]);
    lines.emplace_back(line);
  }
  return lines;
}

bool StandardOutputIsTerminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) &&
         (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

}  // namespace platform
