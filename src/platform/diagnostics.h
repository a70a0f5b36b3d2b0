// What a process tells about itself when something went wrong: its standard
// error, the stack of the calling thread, whether its output is a terminal.
//
// Thread safety: every function may be called from any thread.
#ifndef PLATFORM_DIAGNOSTICS_H_
#define PLATFORM_DIAGNOSTICS_H_

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Writes text to standard error unbuffered, in as few writes as the system
// allows (one for any text of a usual length), so that texts of different
// threads do not interleave. Errors are ignored.
void WriteToStandardError(std::string_view text);

// One line for each frame of the calling thread's stack, innermost first:
// the module, the symbol where known, and the address.
std::vector<std::string> StackTrace();

// Whether standard output is a terminal (console on Windows).
bool StandardOutputIsTerminal();

}  // namespace platform

#endif  // PLATFORM_DIAGNOSTICS_H_
