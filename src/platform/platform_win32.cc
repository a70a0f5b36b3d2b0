#include "platform/win32_util.h"

#include <bit>

#include "platform/platform.h"

namespace platform {

std::string_view ExecutableSuffix() { return ".exe"; }

std::string_view ThumbnailLibraryFileName() { return "libepeg.dll"; }

std::string PathForThumbnailLibrary(std::string_view utf8_path) {
  // UTF-8 as everywhere: the library converts it to UTF-16 itself and opens
  // the file through the wide API. (The ANSI code page, or GBK, could not
  // spell most of the world's file names.) In the "\\?\" form, as every
  // path the service hands the system, so that it names the file our own
  // calls name, whatever its names and length.
  OsResult<std::wstring> wide = win32::WidePath(utf8_path);
  if (!wide || wide->empty()) return std::string(utf8_path);
  return win32::WideToUtf8(*wide);
}

uint64_t ProcessId() { return ::GetCurrentProcessId(); }

int AvailableProcessors() {
  DWORD_PTR process = 0, system = 0;
  int n = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system)) {
    n = std::popcount(static_cast<uint64_t>(process));
  }
  if (n < 1) {
    SYSTEM_INFO info;
    ::GetSystemInfo(&info);
    n = static_cast<int>(info.dwNumberOfProcessors);
  }
  return n < 1 ? 1 : n;
}

}  // namespace platform
