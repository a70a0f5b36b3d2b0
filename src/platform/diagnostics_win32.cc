#include <cstdio>

#include "platform/diagnostics.h"
#include "platform/win32_util.h"

namespace platform {

void WriteToStandardError(std::string_view text) {
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  if (err == nullptr || err == INVALID_HANDLE_VALUE) return;
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    DWORD written = 0;
    const DWORD want = static_cast<DWORD>(left < (1u << 30) ? left : 1u << 30);
    if (!::WriteFile(err, p, want, &written, nullptr) || written == 0) break;
    p += written;
    left -= written;
  }
}

std::vector<std::string> StackTrace() {
  void* frames[64];
  const USHORT n = ::RtlCaptureStackBackTrace(0, 64, frames, nullptr);
  std::vector<std::string> lines;
  lines.reserve(n);
  for (USHORT i = 0; i < n; ++i) {
    // The module and the offset into it: enough to find the frame with the
    // module's map or debug information.
    HMODULE module = nullptr;
    std::string line;
    if (::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                 GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                             static_cast<LPCWSTR>(frames[i]), &module)) {
      wchar_t name[MAX_PATH];
      const DWORD len = ::GetModuleFileNameW(module, name, MAX_PATH);
      std::wstring_view path(name, len);
      const size_t slash = path.find_last_of(L"\\/");
      if (slash != std::wstring_view::npos) path.remove_prefix(slash + 1);
      char offset[32];
      std::snprintf(offset, sizeof offset, "+0x%llx",
                    static_cast<unsigned long long>(
                        static_cast<const char*>(frames[i]) -
                        reinterpret_cast<const char*>(module)));
      line = win32::WideToUtf8(path) + "(" + offset + ") ";
    }
    char address[32];
    std::snprintf(address, sizeof address, "[%p]", frames[i]);
    lines.push_back(line + address);
  }
  return lines;
}

bool StandardOutputIsTerminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

}  // namespace platform
