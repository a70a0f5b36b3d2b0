// <windows.h> as every Windows implementation of platform/ takes it, so that
// each file sees the same declarations: Windows 8's API or later (nested
// jobs, FileIdInfo, GetFileInformationByHandleEx; the Windows build asks for
// Windows 10's), without the rarely used parts and without the min and max
// macros, Winsock 2 before it (<windows.h> would otherwise bring the old
// <winsock.h>, which clashes with it), and K32GetProcessMemoryInfo from
// kernel32. Included first by every *_win32.cc file, through win32_util.h;
// headers that need <windows.h> first (<shellapi.h>, <psapi.h>,
// <ws2tcpip.h>, <tlhelp32.h>) come after it.
#ifndef PLATFORM_WIN32_HEADERS_H_
#define PLATFORM_WIN32_HEADERS_H_

#if !defined(_WIN32_WINNT) || _WIN32_WINNT < 0x0602
#undef _WIN32_WINNT
#define _WIN32_WINNT 0x0602
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef PSAPI_VERSION
#define PSAPI_VERSION 2
#endif

// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#endif  // PLATFORM_WIN32_HEADERS_H_
