// Runs a program to its end and captures what it prints. Exactly one of
// process_posix.cc and process_win32.cc is compiled (chosen in CMake).
//
// RunProgram starts `program` with exactly `args` (no shell), in
// `working_dir` (the service's own when empty), and:
//   - a relative `program` is found from the service's folder, before the
//     working folder changes (it is not looked up a second time inside
//     `working_dir`);
//   - standard input is at its end at once (/dev/null, NUL); standard output
//     and standard error go to two pipes that are read at the same time, so
//     a program that fills one never blocks;
//   - the program inherits nothing else this process holds open (files,
//     sockets, the pipes of programs started at the same time by other
//     threads), inheritable or not;
//   - it runs at a lower priority than the service: ten steps nicer (at
//     most 19) on POSIX, the below-normal priority class on Windows. A batch
//     on every core then leaves the processors to the answers the user is
//     waiting for;
//   - POSIX: it starts with default signal handling and no signal blocked,
//     whatever this process ignores or blocks. Windows: it is created in the
//     service's job (Windows 10 and later; placed there before it runs on
//     older systems), which ends it and everything it starts when the service
//     ends, however it ends, even while it is being started; it gets no
//     console window.
// RunProgram then waits for the program with no time limit.
//
// Arguments are passed as bytes on POSIX. On Windows each must be valid
// UTF-8 (it becomes UTF-16); one that is not is refused and nothing runs.
//
// Error texts (a returned error means no exit status is known):
//   - "exec <program>: <the system's text>" when the program cannot be
//     started (missing, not executable, a folder; a missing working folder);
//   - "exec <program>: argument N is not valid UTF-8" (Windows only);
//   - "pipe: ...", "poll: ...", "wait <program>: ..." for failures of the
//     plumbing itself.
//
// Thread safety: RunProgram may be called from any number of threads at
// once; each call has its own child, pipes and buffers.
#ifndef PLATFORM_PROCESS_H_
#define PLATFORM_PROCESS_H_

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace platform {

// What a program printed and how it ended.
struct ProgramRun {
  std::string out;  // standard output, as printed
  std::string err;  // standard error, as printed
  // The code the program exited with; absent when it did not exit by
  // itself.
  std::optional<int> exit_code;
  // How it ended otherwise: "signal: <description>" on POSIX ("signal:
  // Killed"), "exception: <description> (0x<NTSTATUS>)" on Windows for a
  // crash ("exception: Access violation (0xC0000005)").
  std::string ended_by;
};

// True where RunProgram refuses an argument that is not valid UTF-8
// (Windows); elsewhere bytes pass unchanged.
#if defined(_WIN32)
inline constexpr bool kArgumentsMustBeUtf8 = true;
#else
inline constexpr bool kArgumentsMustBeUtf8 = false;
#endif

// True where the programs RunProgram starts end with this process however
// it ends, killed at any instant included (Windows: the job); elsewhere a
// program runs on to its own end.
#if defined(_WIN32)
inline constexpr bool kProgramsEndWithTheService = true;
#else
inline constexpr bool kProgramsEndWithTheService = false;
#endif

// Runs `program` as described above. `run` receives what was captured even
// when an error is returned after the start.
base::MaybeError RunProgram(const std::string& program,
                            const std::vector<std::string>& args,
                            const std::string& working_dir, ProgramRun& run);

}  // namespace platform

#endif  // PLATFORM_PROCESS_H_
