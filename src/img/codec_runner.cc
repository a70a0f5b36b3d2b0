#include "img/codec_runner.h"

#include <atomic>
#include <filesystem>

#include "base/log.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace img {
namespace {

// folder/file of two UTF-8 texts. Through the char8_t forms: on Windows the
// plain std::string ones would go through the ANSI code page.
std::string JoinPath(const std::string& folder, const std::string& file) {
  auto to_path = [](const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
  };
  const std::u8string joined = (to_path(folder) / to_path(file)).u8string();
  return std::string(joined.begin(), joined.end());
}

ExecResult Finish(const std::string& cmd_path, ExecResult r,
                  const std::string& out, const std::string& err) {
  if (r.err) {
    // An encoder prints the whole image on standard output, and a warning
    // may come with it: the log gets bounded printable excerpts and the
    // sizes, the caller the error text whole.
    base::log::Error(
        "[cmd] " + cmd_path + ": " + base::log::Excerpt(r.err->text()),
        {{"std", base::log::Excerpt(out)}, {"err", base::log::Excerpt(err)}});
  }
  return r;
}

// Starts the program and turns how it ended into the result; the caller
// logs.
ExecResult RunProcess(const std::string& bin_dir, const std::string& cmd_path,
                      const std::vector<std::string>& args,
                      platform::ProgramRun& run) {
  ExecResult r;
  if (base::MaybeError e = platform::RunProgram(cmd_path, args, bin_dir, run)) {
    r.err = std::move(e);
    return r;
  }
  std::string run_error;
  if (run.exit_code) {
    r.exit_code = *run.exit_code;
    if (r.exit_code != 0) {
      run_error = "exit status " + std::to_string(r.exit_code);
    }
  } else {
    run_error = run.ended_by;
  }

  if (!run_error.empty()) {
    r.err =
        base::Error(run.err.empty() ? run_error : run_error + "|" + run.err);
    return r;
  }
  r.out = run.out;
  if (!run.err.empty()) r.err = base::Error(run.err);
  return r;
}

std::atomic<CodecRunner*> g_installed{nullptr};

CodecRunner& RunnerWithoutToolFolder() {
  static ProcessCodecRunner* const runner =
      new ProcessCodecRunner("");  // never freed
  return *runner;
}

}  // namespace

ExecResult ProcessCodecRunner::Run(const std::string& name,
                                   const std::vector<std::string>& args) {
  std::string file = name + std::string(platform::ExecutableSuffix());
  std::string cmd_path = bin_dir_.empty() ? file : JoinPath(bin_dir_, file);
  platform::ProgramRun run;
  ExecResult r = RunProcess(bin_dir_, cmd_path, args, run);
  return Finish(cmd_path, std::move(r), run.out, run.err);
}

ExecResult Execute(const std::string& name,
                   const std::vector<std::string>& args) {
  // A program receives each argument as a C string: a zero byte would cut a
  // path short and make the program read or write another file.
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].find('\0') != std::string::npos) {
      ExecResult r;
      r.err = base::Error(name + ": argument " + std::to_string(i + 1) +
                          " holds a zero byte; not run");
      base::log::Error("[cmd] " + name + ": " + r.err->text(),
                       {{"std", ""}, {"err", ""}});
      return r;
    }
  }
  CodecRunner* runner = g_installed.load(std::memory_order_acquire);
  if (runner == nullptr) runner = &RunnerWithoutToolFolder();
  return runner->Run(name, args);
}

CodecRunner* SetCodecRunner(CodecRunner* runner) {
  return g_installed.exchange(runner, std::memory_order_acq_rel);
}

}  // namespace img
