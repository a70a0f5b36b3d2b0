// Runs one codec program of the tool folder and captures what it prints.
//
// A ProcessCodecRunner is made on a tool folder. Its Run starts
// <tool folder>/<name><executable suffix> with exactly the given arguments
// (no shell), in the tool folder, with an empty standard input, and waits
// for it with no time limit; platform/process.h says how the program is
// started (priority, inherited handles, the Windows job). Standard output
// and standard error are read at the same time into memory, so a program
// that fills one pipe never blocks.
//
// Error texts:
//   - an argument holding a zero byte (it could not reach the program
//     whole): "<name>: argument N holds a zero byte; not run", and nothing
//     is started, whichever runner is installed;
//   - cannot be started: "exec <path>: <the system's error text>"; on
//     Windows also "exec <path>: argument N is not valid UTF-8";
//   - exit code N != 0: "exit status N", followed by "|" and the standard
//     error text when there is any; out is then empty;
//   - killed by a signal: "signal: <signal name>" (on Windows, a crash:
//     "exception: <name> (0x<NTSTATUS>)"), with "|" and standard error
//     likewise; out is empty;
//   - exit 0 with something on standard error: out is the standard output and
//     the error text is exactly the standard error text.
// Every result with an error is logged once at error level as
// "[cmd] <path>: <error text>" with the fields "std" and "err" (the captured
// streams), before any caller forgives it. The entry holds each of the three
// as base::log::Excerpt gives it: short printable text whole, anything else
// (an image on standard output, a flood of warnings, bytes that are not
// text) as a short printable excerpt and its size. The result passes bytes on
// as printed, valid UTF-8 or not.
//
// Execute runs a program through the runner installed with SetCodecRunner:
// the service installs a ProcessCodecRunner on its tool folder at start-up;
// tests install fakes, or a ProcessCodecRunner on a folder of their own
// (img/codec_runner_testing.h).
//
// Thread safety: Execute and Run may be called from any number of threads at
// once; each call has its own child and buffers. SetCodecRunner must not race
// with Execute.
#ifndef IMG_CODEC_RUNNER_H_
#define IMG_CODEC_RUNNER_H_

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace img {

// The outcome of one program run.
struct ExecResult {
  std::string out;       // standard output; empty when the run failed
  base::MaybeError err;  // absent only for exit 0 with silent standard error
  // The program's exit code; -1 when it could not be started or was killed.
  // Adapters read it: a fake that means "exit 0 with a warning on standard
  // error" or "the quantiser's exit 99" must set it.
  int exit_code = -1;
};

// Starts programs. The real one runs processes; tests install fakes.
class CodecRunner {
 public:
  virtual ~CodecRunner() = default;
  virtual ExecResult Run(const std::string& name,
                         const std::vector<std::string>& args) = 0;
};

// The process runner described above, on the tool folder bin_dir; with an
// empty bin_dir a program is named by its bare file name and starts in the
// working directory.
class ProcessCodecRunner : public CodecRunner {
 public:
  explicit ProcessCodecRunner(std::string bin_dir)
      : bin_dir_(std::move(bin_dir)) {}
  ExecResult Run(const std::string& name,
                 const std::vector<std::string>& args) override;

 private:
  const std::string bin_dir_;
};

// Runs name with args through the installed runner (a ProcessCodecRunner
// without a tool folder until one is installed).
ExecResult Execute(const std::string& name,
                   const std::vector<std::string>& args);

// Installs the runner Execute uses (not owned; it must outlive the calls
// through it); nullptr goes back to the one without a tool folder. Returns
// the previous one (nullptr for that).
CodecRunner* SetCodecRunner(CodecRunner* runner);

}  // namespace img

#endif  // IMG_CODEC_RUNNER_H_
