#include "platform/win32_util.h"

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>

#include "platform/startup.h"

namespace platform {
namespace {

// The log's colour escapes on a console; nothing for a pipe or a file. The
// console's code page is left as it is: the console may be shared with the
// program that started the service and outlive it, and text reaches it in
// UTF-16 (diagnostics_win32.cc).
void PrepareConsole(DWORD which) {
  const HANDLE h = ::GetStdHandle(which);
  DWORD mode = 0;
  if (h == nullptr || h == INVALID_HANDLE_VALUE ||
      !::GetConsoleMode(h, &mode)) {
    return;
  }
  ::SetConsoleMode(
      h, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

}  // namespace

void PrepareProcess() {
  // No "program stopped working" or "insert a disk" dialog: a crash ends the
  // process. Inherited by every program the service starts.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX |
                 SEM_NOOPENFILEERRORBOX);
  // Libraries loaded from now on, and the ones they need, come from
  // System32 only unless a load names its own folders: never from the
  // current folder or PATH, where a planted file of the same name would
  // run inside the service.
  ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  // The same bytes as on POSIX: text mode would turn each "\n" of the log
  // into "\r\n".
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  PrepareConsole(STD_OUTPUT_HANDLE);
  PrepareConsole(STD_ERROR_HANDLE);
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  int n = 0;
  wchar_t** wide_argv = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (wide_argv == nullptr) {
    // Cannot happen short of running out of memory; the ANSI form is the
    // best there is then.
    if (argc <= 0) return {};
    return std::vector<std::string>(argv, argv + argc);
  }
  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) args.push_back(win32::WideToUtf8(wide_argv[i]));
  ::LocalFree(wide_argv);
  return args;
}

std::optional<UnsupportedSystem> CheckSystemVersion() {
  // GetVersionEx answers 6.2 to a program whose manifest does not name
  // Windows 10, and what a compatibility mode pretends; ntdll's own call
  // answers the truth.
  using GetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOW*);
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  const auto get_version =
      ntdll == nullptr
          ? nullptr
          : reinterpret_cast<GetVersionFunction>(reinterpret_cast<void*>(
                ::GetProcAddress(ntdll, "RtlGetVersion")));
  // Wine honours the manifest's code page whatever Windows version it is
  // set to report (Wine 8 reports Windows 7, 6.1.7601, unless told
  // otherwise).
  if (ntdll != nullptr &&
      ::GetProcAddress(ntdll, "wine_get_version") != nullptr) {
    return std::nullopt;
  }
  OSVERSIONINFOW info = {};
  info.dwOSVersionInfoSize = sizeof info;
  // Not knowing is no reason to complain.
  if (get_version == nullptr || get_version(&info) != 0) return std::nullopt;
  if (WindowsVersionIsSupported(info.dwMajorVersion, info.dwMinorVersion,
                                info.dwBuildNumber)) {
    return std::nullopt;
  }
  return UnsupportedSystem{
      "this Windows version is not supported: Windows 10 version 1903 "
      "(build 18362) or later is needed",
      std::to_string(info.dwMajorVersion) + "." +
          std::to_string(info.dwMinorVersion) + "." +
          std::to_string(info.dwBuildNumber)};
}

}  // namespace platform
