// Small facts of the platform the service runs on: the codec programs'
// suffix, the thumbnail library's file name and how a path reaches it, the
// process id, the processors. The other operating-system calls have headers
// of their own beside this one (files.h, paths.h, process.h, ...). Exactly
// one of platform_posix.cc and platform_win32.cc is compiled (chosen in
// CMake).
//
// Thread safety: pure functions.
#ifndef PLATFORM_PLATFORM_H_
#define PLATFORM_PLATFORM_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Whether the service is built for Windows: for tests whose cases differ
// between the platforms. Code that behaves differently belongs in a
// *_win32.cc file instead.
#ifdef _WIN32
inline constexpr bool kIsWindows = true;
#else
inline constexpr bool kIsWindows = false;
#endif

// Suffix of the codec programs' file names ("" on POSIX, ".exe" on Windows).
std::string_view ExecutableSuffix();

// File name under which the thumbnail library is loaded.
std::string_view ThumbnailLibraryFileName();

// The bytes of a UTF-8 path as the thumbnail library expects them: UTF-8 on
// every platform (our library opens it through the wide API on Windows, so
// any name works), on Windows in the "\\?\" form of the service's own file
// calls (see ProgramPath in paths.h).
std::string PathForThumbnailLibrary(std::string_view utf8_path);

// This process's id.
uint64_t ProcessId();

// The processors this process may run on (at least 1).
int AvailableProcessors();

}  // namespace platform

#endif  // PLATFORM_PLATFORM_H_
