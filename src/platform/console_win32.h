// How the Windows implementations tell a console from a pipe or a file,
// and the text a console is given. Included only by *_win32.cc files and
// Windows test programs, after <windows.h>.
//
// Thread safety: every function may be called from any thread.
#ifndef PLATFORM_CONSOLE_WIN32_H_
#define PLATFORM_CONSOLE_WIN32_H_

#include <string>
#include <string_view>

namespace platform {

// True when `handle` is a console (GetConsoleMode accepts it); false for a
// pipe, a file, the null device or no handle.
bool HandleIsConsole(void* handle);

// The UTF-16 text a console is given for UTF-8 `utf8`, converted whole:
// bytes that are not UTF-8 (a character the writer cut) become U+FFFD.
std::wstring ConsoleText(std::string_view utf8);

}  // namespace platform

#endif  // PLATFORM_CONSOLE_WIN32_H_
