#include "platform/win32_util.h"

#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/command_line.h"
#include "platform/process.h"

namespace platform {
namespace {

using win32::ScopedHandle;

// Longest command line CreateProcessW takes, its terminating zero included.
constexpr size_t kMaxCommandLine = 32767;
// Each pipe's buffer: large enough that a program printing a lot rarely
// waits for the reader.
constexpr DWORD kPipeBytes = 64 << 10;

std::string LastErrorText() { return win32::ErrorText(::GetLastError()); }

// An anonymous pipe whose two ends close on every path.
bool MakePipe(ScopedHandle& read, ScopedHandle& write) {
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  if (!::CreatePipe(&r, &w, nullptr, kPipeBytes)) return false;
  read = ScopedHandle(r);
  write = ScopedHandle(w);
  return true;
}

// The job every program is placed in. Created once and never closed here:
// the system closes the service's last handle to it when the service ends,
// however it ends (the front-end may kill it), and then ends every process
// in it, the programs they started included. The handle is not inheritable.
// Null when the job cannot be made: programs then run outside any job.
HANDLE ServiceJob() {
  static const HANDLE job = [] {
    HANDLE h = ::CreateJobObjectW(nullptr, nullptr);
    if (h == nullptr) return HANDLE{nullptr};
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // A program that crashes ends at once instead of waiting on an error
    // dialog that no one sees.
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE |
        JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
    if (!::SetInformationJobObject(h, JobObjectExtendedLimitInformation,
                                   &limits, sizeof limits)) {
      ::CloseHandle(h);
      return HANDLE{nullptr};
    }
    return h;
  }();
  return job;
}

// How a program gets its console. Each console of its own (CREATE_NO_WINDOW
// makes a hidden one) is a console host process started and ended with the
// program, a second process for every codec run. So when the service has a
// console (a front-end starts it as a console program, usually hidden), its
// programs share that one: no window, nothing more started. Without one,
// a console program started plainly would open a console window, so it runs
// detached, with no console at all: the codec programs use only the
// standard handles they are given, which are the pipes and NUL.
DWORD ConsoleFlag() {
  DWORD ids[1];
  return ::GetConsoleProcessList(ids, 1) != 0 ? 0 : DETACHED_PROCESS;
}

// The absolute form of a path for CreateProcessW: GetFullPathNameW's
// ("/" to "\", "." and ".." resolved, relative to the current folder), and
// without a "\\?\" prefix, which lpCurrentDirectory does not accept.
std::optional<std::wstring> AbsoluteWide(const std::string& utf8) {
  OsResult<std::wstring> path = win32::Utf8ToWide(utf8);
  if (!path) return std::nullopt;
  if (path->empty()) return *path;
  std::wstring full(MAX_PATH, L'\0');
  while (true) {
    const DWORD n = ::GetFullPathNameW(
        path->c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) return *path;  // left as given: the call's error will say why
    if (n < full.size()) {
      full.resize(n);
      break;
    }
    full.resize(n);
  }
  if (full.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    full = L"\\\\" + full.substr(8);
  } else if (full.rfind(L"\\\\?\\", 0) == 0) {
    full = full.substr(4);
  }
  return full;
}

// Reads `pipe` to its end into `into`. The write end's last holder closing
// it ends the read with ERROR_BROKEN_PIPE; any other failure ends it too, as
// a broken pipe does on POSIX.
void ReadAll(HANDLE pipe, std::string& into) {
  char chunk[65536];
  while (true) {
    DWORD got = 0;
    if (!::ReadFile(pipe, chunk, sizeof chunk, &got, nullptr)) return;
    if (got == 0) continue;  // a zero-byte write by the program
    into.append(chunk, got);
  }
}

struct CrashName {
  DWORD code;
  const char* text;
};

// The NTSTATUS codes a program that crashed exits with, named as the
// system's documentation names them.
constexpr CrashName kCrashNames[] = {
    {0x80000003, "Breakpoint"},
    {0xC0000005, "Access violation"},
    {0xC0000006, "In-page error"},
    {0xC0000017, "Out of memory"},
    {0xC000001D, "Illegal instruction"},
    {0xC0000025, "Noncontinuable exception"},
    {0xC000008C, "Array bounds exceeded"},
    {0xC000008D, "Floating-point denormal operand"},
    {0xC000008E, "Floating-point division by zero"},
    {0xC000008F, "Floating-point inexact result"},
    {0xC0000090, "Floating-point invalid operation"},
    {0xC0000091, "Floating-point overflow"},
    {0xC0000092, "Floating-point stack check"},
    {0xC0000093, "Floating-point underflow"},
    {0xC0000094, "Integer division by zero"},
    {0xC0000095, "Integer overflow"},
    {0xC0000096, "Privileged instruction"},
    {0xC00000FD, "Stack overflow"},
    {0xC0000135, "DLL not found"},
    {0xC0000139, "Entry point not found"},
    {0xC000013A, "Interrupted by Ctrl+C"},
    {0xC0000142, "DLL initialization failed"},
    {0xC0000374, "Heap corruption"},
    {0xC0000409, "Stack buffer overrun"},
    {0xC0000420, "Assertion failure"},
};

// "exception: <name> (0x<code>)" for an exit code that is an NTSTATUS of a
// crash (a known one, or any of error severity, 0xC0000000 and up); "" for
// an ordinary exit code.
std::string CrashText(DWORD code) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(code));
  for (const CrashName& c : kCrashNames) {
    if (c.code == code) {
      return std::string("exception: ") + c.text + " (" + hex + ")";
    }
  }
  if ((code & 0xC0000000u) == 0xC0000000u) {
    return std::string("exception: ") + hex;
  }
  return "";
}

// PROC_THREAD_ATTRIBUTE_JOB_LIST of Windows 10's headers.
constexpr DWORD_PTR kJobListAttribute =
    ProcThreadAttributeValue(13, FALSE, TRUE, FALSE);

// An attribute list naming the only handles a child inherits and, where the
// system takes one (Windows 10 and later), the job the child starts in.
class InheritList {
 public:
  InheritList() = default;
  ~InheritList() { Reset(); }
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;

  // `handles` and `*job` must stay valid until the process has been
  // created; job may be null. in_job() tells whether the job was taken.
  bool Init(HANDLE* handles, size_t count, HANDLE* job) {
    if (job != nullptr && Make(handles, count, job)) return true;
    return Make(handles, count, nullptr);
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }
  bool in_job() const { return in_job_; }

 private:
  bool Make(HANDLE* handles, size_t count, HANDLE* job) {
    Reset();
    const DWORD attributes = job != nullptr ? 2 : 1;
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, attributes, 0, &size);
    storage_.assign(size, '\0');
    auto* list =
        reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!::InitializeProcThreadAttributeList(list, attributes, 0, &size)) {
      return false;
    }
    list_ = list;
    if (!::UpdateProcThreadAttribute(
            list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
            count * sizeof(HANDLE), nullptr, nullptr)) {
      return false;
    }
    if (job != nullptr &&
        !::UpdateProcThreadAttribute(list_, 0, kJobListAttribute, job,
                                     sizeof(HANDLE), nullptr, nullptr)) {
      return false;
    }
    in_job_ = job != nullptr;
    return true;
  }
  void Reset() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
    list_ = nullptr;
    in_job_ = false;
  }

  std::string storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  bool in_job_ = false;
};

}  // namespace

base::MaybeError RunProgram(const std::string& program,
                            const std::vector<std::string>& args,
                            const std::string& working_dir, ProgramRun& run) {
  auto exec_error = [&program](const std::string& why) {
    return base::Error("exec " + program + ": " + why);
  };
  for (size_t i = 0; i < args.size(); ++i) {
    if (!win32::Utf8ToWide(args[i])) {
      return exec_error("argument " + std::to_string(i + 1) +
                        " is not valid UTF-8");
    }
  }
  // Found from the service's folder, as on POSIX: the program is looked
  // up after the working folder has changed.
  const std::optional<std::wstring> application = AbsoluteWide(program);
  if (!application) return exec_error("path is not valid UTF-8");
  std::optional<std::wstring> directory;
  if (!working_dir.empty()) {
    directory = AbsoluteWide(working_dir);
    if (!directory) return exec_error("working folder is not valid UTF-8");
  }
  OsResult<std::wstring> command_line =
      win32::Utf8ToWide(BuildCommandLine(program, args));
  if (!command_line) return exec_error("path is not valid UTF-8");
  if (command_line->size() >= kMaxCommandLine) {
    return exec_error("command line of " +
                      std::to_string(command_line->size()) +
                      " characters is longer than Windows allows");
  }

  // The pipes and the empty input are made uninheritable and become
  // inheritable only for the child: the handle list keeps them from
  // children that other threads start at the same time, and the parent's
  // copies of the write ends close as soon as the child has its own.
  ScopedHandle out_read, out_write, err_read, err_write;
  if (!MakePipe(out_read, out_write) || !MakePipe(err_read, err_write)) {
    return base::Error("pipe: " + LastErrorText());
  }
  ScopedHandle null_input(::CreateFileW(L"NUL", GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        nullptr, OPEN_EXISTING, 0, nullptr));
  if (!null_input.ok()) {
    return base::Error("open NUL: " + LastErrorText());
  }
  HANDLE inherited[3] = {null_input.get(), out_write.get(), err_write.get()};
  for (HANDLE h : inherited) {
    if (!::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
      return base::Error("pipe: " + LastErrorText());
    }
  }
  // The program starts in the job where the system allows: placed there
  // after its creation, it would be left outside, suspended for ever, by a
  // service killed in between.
  HANDLE job = ServiceJob();
  InheritList inherit;
  if (!inherit.Init(inherited, 3, job != nullptr ? &job : nullptr)) {
    return exec_error(LastErrorText());
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null_input.get();
  startup.StartupInfo.hStdOutput = out_write.get();
  startup.StartupInfo.hStdError = err_write.get();
  startup.lpAttributeList = inherit.get();

  // Suspended until it is in the job (where it did not start in it), so
  // that nothing it starts escapes.
  const DWORD flags = EXTENDED_STARTUPINFO_PRESENT |
                      CREATE_UNICODE_ENVIRONMENT | ConsoleFlag() |
                      BELOW_NORMAL_PRIORITY_CLASS | CREATE_SUSPENDED;
  PROCESS_INFORMATION info{};
  auto create = [&] {
    return ::CreateProcessW(application->c_str(), command_line->data(), nullptr,
                            nullptr, /*bInheritHandles=*/TRUE, flags, nullptr,
                            directory ? directory->c_str() : nullptr,
                            &startup.StartupInfo, &info);
  };
  BOOL created = create();
  if (!created && inherit.in_job()) {
    // The system refused to start it in the job: it runs outside, as
    // below.
    if (!inherit.Init(inherited, 3, nullptr)) {
      return exec_error(LastErrorText());
    }
    startup.lpAttributeList = inherit.get();
    created = create();
  }
  const DWORD create_error = ::GetLastError();
  null_input.Reset();
  out_write.Reset();
  err_write.Reset();
  if (!created) return exec_error(win32::ErrorText(create_error));
  ScopedHandle process(info.hProcess);
  ScopedHandle thread(info.hThread);

  // Outside a job (none could be made, or the system refused this one) the
  // program still runs; only its end with the service is not assured.
  if (job != nullptr && !inherit.in_job()) {
    ::AssignProcessToJobObject(job, process.get());
  }

  // Standard error is read on a thread of its own while this one reads
  // standard output: anonymous pipes have no overlapped reads.
  std::thread err_reader;
  try {
    err_reader = std::thread(ReadAll, err_read.get(), std::ref(run.err));
  } catch (const std::system_error& e) {
    ::TerminateProcess(process.get(), 1);
    ::WaitForSingleObject(process.get(), INFINITE);
    return base::Error(std::string("pipe: cannot start a reader: ") + e.what());
  }
  ::ResumeThread(thread.get());
  thread.Reset();
  ReadAll(out_read.get(), run.out);
  out_read.Reset();
  err_reader.join();
  err_read.Reset();

  if (::WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0) {
    return base::Error("wait " + program + ": " + LastErrorText());
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) {
    return base::Error("wait " + program + ": " + LastErrorText());
  }
  std::string crash = CrashText(code);
  if (crash.empty()) {
    run.exit_code = static_cast<int>(code);
  } else {
    run.ended_by = std::move(crash);
  }
  return std::nullopt;
}

}  // namespace platform
