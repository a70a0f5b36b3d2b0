// The program process_test.cc runs through RunProgram. Its first argument
// says what to do:
//   args A...       each following argument as hex, one a line: what the
//                   program received, byte for byte (UTF-8 on Windows, where
//                   the C runtime's wide argv is read and must agree with
//                   CommandLineToArgvW's)
//   flood N         N bytes of 'o' on standard output and of 'e' on standard
//                   error, in alternating pieces
//   exit N          "out" and "err" on the two streams, then exit code N
//   die             prints how the runner should report its end (one line),
//                   then dies (POSIX: SIGKILL; Windows: an access violation)
//   where           the working folder, then "stdin: eof" when standard
//                   input is at its end at once
//   handle N        what descriptor (POSIX) or handle (Windows) N refers
//                   to in this process: its path, or "none"
//   console         Windows: the ids of the processes attached to its
//                   console, one a line, or "none" when it has no console
//   log T N         T threads at once each log N lines through base::log
//                   (LogLineFields says what they hold)
//   write TEXT      PrepareProcess, then TEXT through the service's writer
//                   of standard output
//   console-write TEXT
//                   Windows, in a console of its own: standard output made
//                   that console, then as "write"; on standard error
//                   "cp B A" (the console's output code page before and
//                   after PrepareProcess) and "screen HEX" (what the console
//                   shows where TEXT went, in UTF-8), or "none" without a
//                   console
#include "platform/process_test_child.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "platform/diagnostics.h"
#include "platform/startup.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
// <shellapi.h> needs <windows.h> first.
// clang-format off
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
// clang-format on
#else
#include <signal.h>
#include <unistd.h>

#include <climits>
#endif

namespace {

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

void Write(FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

void Flood(size_t n) {
  const std::string out_piece(65536, 'o');
  const std::string err_piece(65536, 'e');
  for (size_t done = 0; done < n;) {
    const size_t piece = std::min<size_t>(n - done, out_piece.size());
    std::fwrite(out_piece.data(), 1, piece, stdout);
    std::fflush(stdout);
    std::fwrite(err_piece.data(), 1, piece, stderr);
    std::fflush(stderr);
    done += piece;
  }
}

#if defined(_WIN32)
std::string Utf8(const wchar_t* text) {
  const int n =
      ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.pop_back();  // the terminating zero
  return out;
}

std::string WorkingFolder() {
  wchar_t buffer[32768];
  const DWORD n = ::GetCurrentDirectoryW(32768, buffer);
  return n == 0 ? std::string("?") : Utf8(buffer);
}

std::string DescribeHandle(long long value) {
  HANDLE h = reinterpret_cast<HANDLE>(static_cast<intptr_t>(value));
  wchar_t path[32768];
  const DWORD n = ::GetFinalPathNameByHandleW(h, path, 32768, 0);
  if (n == 0 || n >= 32768) return "none";
  return Utf8(path);
}

bool StdinAtEnd() {
  char c;
  DWORD got = 0;
  const BOOL ok =
      ::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &c, 1, &got, nullptr);
  return !ok || got == 0;
}

std::string ConsoleProcesses() {
  DWORD ids[64];
  const DWORD n = ::GetConsoleProcessList(ids, 64);
  if (n == 0) return "none\n";
  std::string out;
  for (DWORD i = 0; i < n && i < 64; ++i) out += std::to_string(ids[i]) + "\n";
  return out;
}

std::string ConsoleWrite(const std::string& text) {
  const HANDLE console = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       nullptr, OPEN_EXISTING, 0, nullptr);
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (console == INVALID_HANDLE_VALUE ||
      !::GetConsoleScreenBufferInfo(console, &info)) {
    return "none\n";
  }
  ::SetStdHandle(STD_OUTPUT_HANDLE, console);
  const UINT before = ::GetConsoleOutputCP();
  platform::PrepareProcess();
  const UINT after = ::GetConsoleOutputCP();
  platform::WriteToStandardOutput(text);
  const int n = ::MultiByteToWideChar(
      CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring shown(static_cast<size_t>(n), L'\0');
  DWORD got = 0;
  ::ReadConsoleOutputCharacterW(console, shown.data(), static_cast<DWORD>(n),
                                info.dwCursorPosition, &got);
  shown.resize(got);
  return "cp " + std::to_string(before) + " " + std::to_string(after) +
         "\nscreen " + Hex(Utf8(shown.c_str())) + "\n";
}

[[noreturn]] void Die() {
  Write(stdout, "exception: Access violation (0xC0000005)\n");
  std::fflush(stdout);
  Write(stderr, "about to crash\n");
  std::fflush(stderr);
  ::RaiseException(EXCEPTION_ACCESS_VIOLATION, EXCEPTION_NONCONTINUABLE, 0,
                   nullptr);
  std::abort();
}
#else
std::string WorkingFolder() {
  char buffer[PATH_MAX];
  return ::getcwd(buffer, sizeof buffer) == nullptr ? "?" : buffer;
}

std::string DescribeHandle(long long value) {
  char path[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(value);
  const ssize_t n = ::readlink(link.c_str(), path, sizeof path);
  if (n <= 0) return "none";
  return std::string(path, static_cast<size_t>(n));
}

bool StdinAtEnd() {
  char c;
  return ::read(0, &c, 1) <= 0;
}

[[noreturn]] void Die() {
  Write(stdout, "signal: Killed\n");
  std::fflush(stdout);
  Write(stderr, "about to die\n");
  std::fflush(stderr);
  ::kill(::getpid(), SIGKILL);
  std::abort();
}
#endif

void LogFromThreads(int threads, int lines) {
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([t, lines] {
      for (int n = 0; n < lines; ++n) {
        base::log::Info(platform::kLogLineMessage,
                        platform::LogLineFields(t, n));
      }
    });
  }
  for (std::thread& t : running) t.join();
}

int Run(const std::vector<std::string>& args) {
  if (args.size() < 2) {
    Write(stderr, "usage: process_test_child <mode> ...\n");
    return 2;
  }
  const std::string& mode = args[1];
  if (mode == "args") {
    for (size_t i = 2; i < args.size(); ++i) Write(stdout, Hex(args[i]) + "\n");
    return 0;
  }
  if (mode == "flood" && args.size() == 3) {
    Flood(std::strtoull(args[2].c_str(), nullptr, 10));
    return 0;
  }
  if (mode == "exit" && args.size() == 3) {
    Write(stdout, "out");
    Write(stderr, "err");
    return std::atoi(args[2].c_str());
  }
  if (mode == "log" && args.size() == 4) {
    LogFromThreads(std::atoi(args[2].c_str()), std::atoi(args[3].c_str()));
    return 0;
  }
  if (mode == "die") Die();
  if (mode == "where") {
    Write(stdout, WorkingFolder() + "\n");
    Write(stdout, StdinAtEnd() ? "stdin: eof\n" : "stdin: data\n");
    return 0;
  }
  if (mode == "handle" && args.size() == 3) {
    Write(stdout, DescribeHandle(std::atoll(args[2].c_str())) + "\n");
    return 0;
  }
  if (mode == "write" && args.size() == 3) {
    platform::PrepareProcess();
    platform::WriteToStandardOutput(args[2]);
    return 0;
  }
#if defined(_WIN32)
  if (mode == "console") {
    Write(stdout, ConsoleProcesses());
    return 0;
  }
  if (mode == "console-write" && args.size() == 3) {
    Write(stderr, ConsoleWrite(args[2]));
    return 0;
  }
#endif
  Write(stderr, "unknown mode " + mode + "\n");
  return 2;
}

}  // namespace

#if defined(_WIN32)
int wmain(int argc, wchar_t** argv) {
  // Bytes as written: no "\n" to "\r\n".
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(Utf8(argv[i]));
  // The two parsers a Windows program may use must read the line alike.
  int n = 0;
  wchar_t** shell = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (shell == nullptr || n != argc) {
    Write(stderr, "CommandLineToArgvW disagrees on the count\n");
    return 3;
  }
  for (int i = 1; i < n; ++i) {
    if (Utf8(shell[i]) != args[static_cast<size_t>(i)]) {
      Write(stderr, "CommandLineToArgvW disagrees on argument " +
                        std::to_string(i) + "\n");
      return 3;
    }
  }
  ::LocalFree(shell);
  return Run(args);
}
#else
int main(int argc, char** argv) {
  return Run(std::vector<std::string>(argv, argv + argc));
}
#endif
