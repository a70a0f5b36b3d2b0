// What the service's process sets up about itself before anything else
// runs, whether the system is one it supports, and its own command line.
// Exactly one of startup_posix.cc and startup_win32.cc is compiled (chosen in
// CMake).
//
// Thread safety: PrepareProcess once, first thing in main, before other
// threads start; CheckSystemVersion and ProgramArguments may then be
// called from any thread.
#ifndef PLATFORM_STARTUP_H_
#define PLATFORM_STARTUP_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// POSIX: SIGPIPE is ignored, so a client that goes away mid-write ends
// that write (EPIPE), not the process.
// Windows: standard output and error write their bytes unchanged (no "\n"
// to "\r\n"), as on POSIX; a console shows the log's colour escapes, and
// its code page is left alone (the console may be shared with the program
// that started the service; text reaches it in UTF-16, see diagnostics.h);
// a crash of the service or of a program it starts ends that process at
// once, with no dialog left waiting for a user who never sees it (the
// error mode is inherited by the codec programs); a library loaded at run
// time, and the libraries it needs, are looked for in System32 only, never
// in the current folder or on PATH, unless the load names its own folders
// (SetDefaultDllDirectories).
void PrepareProcess();

// A system older than the service supports.
struct UnsupportedSystem {
  // What is needed, as one sentence for the log: "this Windows version is
  // not supported: Windows 10 version 1903 (build 18362) or later is
  // needed".
  std::string message;
  // The version found: "10.0.17763".
  std::string found;
};

// Windows: nullopt on Windows 10 version 1903 (build 18362) or later. The
// codec programs read their command lines and file names in UTF-8 through
// their manifest's process code page, which older versions ignore: there
// they read them in the ANSI code page, and a name beyond it cannot be
// opened (names in ASCII still work). The version is the system's own
// (RtlGetVersion), not the one an application's compatibility mode shows.
// Wine, which honours that code page whatever version it reports, is
// supported. POSIX: always nullopt.
std::optional<UnsupportedSystem> CheckSystemVersion();

// The rule CheckSystemVersion applies to a Windows version
// major.minor.build (Windows 11 is 10.0 from build 22000).
constexpr bool WindowsVersionIsSupported(uint32_t major, uint32_t minor,
                                         uint32_t build) {
  if (major != 10) return major > 10;
  if (minor != 0) return minor > 0;
  return build >= 18362;
}

// The program's command line in UTF-8: the name it was started by, then its
// arguments. POSIX: argv as given. Windows: read again from the UTF-16
// command line, since main's argv is in the ANSI code page, which cannot
// spell most paths.
std::vector<std::string> ProgramArguments(int argc, char** argv);

}  // namespace platform

#endif  // PLATFORM_STARTUP_H_
