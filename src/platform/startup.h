// What the service's process sets up about itself before anything else
// runs, and its own command line. Exactly one of startup_posix.cc and
// startup_win32.cc is compiled (chosen in CMake).
//
// Thread safety: PrepareProcess once, first thing in main, before other
// threads start; ProgramArguments may then be called from any thread.
#ifndef PLATFORM_STARTUP_H_
#define PLATFORM_STARTUP_H_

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
// error mode is inherited by the codec programs).
void PrepareProcess();

// The program's command line in UTF-8: the name it was started by, then its
// arguments. POSIX: argv as given. Windows: read again from the UTF-16
// command line, since main's argv is in the ANSI code page, which cannot
// spell most paths.
std::vector<std::string> ProgramArguments(int argc, char** argv);

}  // namespace platform

#endif  // PLATFORM_STARTUP_H_
