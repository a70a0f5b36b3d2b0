// What the service tells about itself when something went wrong, and
// where: its standard output and error, the stack of the calling thread,
// whether its output is a terminal. Exactly one of diagnostics_posix.cc and
// diagnostics_win32.cc is compiled (chosen in CMake).
//
// Thread safety: every function may be called from any thread.
#ifndef PLATFORM_DIAGNOSTICS_H_
#define PLATFORM_DIAGNOSTICS_H_

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Writes `text` to standard error past stdio's buffer, in as few writes as
// the system needs (one for a text of usual length), so that texts of
// different threads stay apart. On Windows a console is given the text in
// UTF-16 (its code page, which may be shared with other programs, is never
// changed); a pipe or a file gets the bytes as they are. False when not all
// of it could be written; most callers ignore that: there is nowhere left
// to report it.
bool WriteToStandardError(std::string_view text);

// Writes `text` to standard output the same way: no stdio, no lock shared
// with other threads, one system write for a line of usual length (a
// partial write is followed by more, an interrupted one is retried), so
// that lines written at once by different threads stay whole and apart (on
// a pipe the system keeps a write whole up to 4 KiB; a longer line may be
// split by another thread's when the reader lags behind).
// Nothing in the service writes standard output through stdio, whose
// buffer would reorder lines against these. A missing standard output and
// write failures are ignored (false is returned): a log line is never
// worth an error.
bool WriteToStandardOutput(std::string_view text);

// One line for each frame of the calling thread's stack, innermost first,
// at most 64: glibc's "binary(symbol+offset) [address]"; on Windows
// "module+0xoffset [address]" (MinGW's debug information is DWARF, which
// the system's symbol reader cannot read; addr2line turns the offset into a
// source line). "?" for a frame that cannot be described.
std::vector<std::string> StackTrace();

// True when standard output is a terminal (on Windows a console, with the
// colour escapes of the log turned on by PrepareProcess).
bool StandardOutputIsTerminal();

}  // namespace platform

#endif  // PLATFORM_DIAGNOSTICS_H_
