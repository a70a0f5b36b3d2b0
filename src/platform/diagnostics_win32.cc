#include "platform/win32_util.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "platform/diagnostics.h"

namespace platform {

namespace {

// True when `h` is a console (GetConsoleMode accepts it); false for a pipe,
// a file, the null device or no handle.
bool HandleIsConsole(HANDLE h) {
  DWORD mode = 0;
  return ::GetConsoleMode(h, &mode) != 0;
}

bool WriteBytes(HANDLE h, std::string_view text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    DWORD written = 0;
    const DWORD piece = static_cast<DWORD>(std::min<size_t>(left, 1u << 30));
    if (!::WriteFile(h, p, piece, &written, nullptr) || written == 0) {
      return false;
    }
    p += written;
    left -= written;
  }
  return true;
}

// The whole text is converted at once, so a character is cut only where
// the caller cut it (such bytes show as U+FFFD).
bool WriteConsoleText(HANDLE h, std::string_view text) {
  const std::wstring wide = win32::Utf8ToWideReplacing(text);
  const wchar_t* p = wide.data();
  size_t left = wide.size();
  while (left > 0) {
    // Older consoles refuse one very long write; a piece never ends
    // between the two halves of a surrogate pair.
    size_t piece = std::min<size_t>(left, 16384);
    if (piece < left && piece > 1 && p[piece - 1] >= 0xD800 &&
        p[piece - 1] <= 0xDBFF) {
      --piece;
    }
    DWORD written = 0;
    if (!::WriteConsoleW(h, p, static_cast<DWORD>(piece), &written, nullptr) ||
        written == 0) {
      return false;
    }
    p += written;
    left -= std::min<size_t>(written, left);
  }
  return true;
}

// Where the stream goes is looked at on every write, as the standard handle
// may have been replaced (the C runtime's _dup2 onto descriptor 1 or 2
// replaces it): a console takes UTF-16 text (WriteConsoleW), which it shows
// whatever its code page, so the service never changes the code page of a
// console it may share with the program that started it; a pipe or a file
// takes the UTF-8 bytes unchanged.
bool WriteAll(DWORD which, std::string_view text) {
  const HANDLE h = ::GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  if (text.empty()) return true;
  return HandleIsConsole(h) ? WriteConsoleText(h, text) : WriteBytes(h, text);
}

}  // namespace

bool WriteToStandardError(std::string_view text) {
  return WriteAll(STD_ERROR_HANDLE, text);
}

bool WriteToStandardOutput(std::string_view text) {
  return WriteAll(STD_OUTPUT_HANDLE, text);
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
                  win32::WideToUtf8(name).c_str(), offset, frames[i]);
    lines.emplace_back(line);
  }
  return lines;
}

bool StandardOutputIsTerminal() {
  const HANDLE h = ::GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE &&
         ::GetConsoleMode(h, &mode) &&
         (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

}  // namespace platform
