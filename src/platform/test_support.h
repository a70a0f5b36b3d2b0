// The operating-system calls tests make themselves: the environment, a
// file held open for a child to (not) inherit, loopback client sockets, a
// port held by a listener, and a child process with its output in files.
// Exactly one of test_support_posix.cc and test_support_win32.cc is
// compiled (chosen in CMake); only test binaries link it.
//
// Thread safety: the environment functions must not race with each other
// or with a program start; each object is used by one thread at a time.
#ifndef PLATFORM_TEST_SUPPORT_H_
#define PLATFORM_TEST_SUPPORT_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/socket.h"

namespace platform::test_support {

// Sets (or, for nullopt, removes) a variable of this process's environment,
// which the programs it starts inherit.
void SetEnvironmentVariable(const std::string& name,
                            const std::optional<std::string>& value);

// This process's niceness (POSIX getpriority); nullopt where priorities
// are classes, not steps (Windows).
std::optional<int> OwnNiceness();

// Windows: this process's id when it has a console, "" when it has none,
// so that a child can be checked to share that console or to have none;
// nullopt on POSIX, which has no consoles.
std::optional<std::string> OwnConsoleMember();

// True where the stand-in codec programs of testdata/codecs/fake_bin (shell
// scripts) can be run as programs.
bool RunsShellScripts();

// The system's text for a listener whose port is taken ("Address already
// in use"); on Windows, where the system has no text for the code (Wine),
// Windows's own words.
std::string AddressInUseText();

// A file opened for reading, inheritable by child processes (neither
// close-on-exec nor HANDLE_FLAG_INHERIT cleared), closed on destruction.
class InheritableFile {
 public:
  explicit InheritableFile(const std::string& path);
  ~InheritableFile();
  InheritableFile(const InheritableFile&) = delete;
  InheritableFile& operator=(const InheritableFile&) = delete;

  bool ok() const;
  // The descriptor or handle as a number, as a child would name it.
  long long value() const { return value_; }

 private:
  long long value_ = -1;
};

// A blocking TCP client socket connected to 127.0.0.1:port. Receives wait
// at most `receive_timeout`, so a broken server fails a test instead of
// hanging it. Sends never raise SIGPIPE.
class LoopbackClient {
 public:
  explicit LoopbackClient(
      uint16_t port,
      std::chrono::milliseconds receive_timeout = std::chrono::seconds(5));
  ~LoopbackClient();
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  bool connected() const { return connected_; }
  void Close();
  void SetReceiveBuffer(int bytes);
  // How long a send waits for room before it gives up.
  void SetSendTimeout(std::chrono::milliseconds timeout);

  // One send call: the bytes taken, or -1.
  int64_t SendOnce(std::string_view data);
  // Sends everything; false when a send fails.
  bool SendAll(std::string_view data);
  // One receive call: the bytes received (> 0), 0 when the peer has closed,
  // -1 on failure or time-out.
  int64_t Receive(char* buffer, size_t size);

 private:
  NativeSocket socket_;
  bool open_ = false;
  bool connected_ = false;
};

// A listening socket on a free loopback port, held while the object lives.
class HeldPort {
 public:
  HeldPort();
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  uint16_t port() const { return port_; }

 private:
  NativeSocket socket_;
  uint16_t port_ = 0;
};

// One change to the environment a child starts with: `value` nullopt
// removes the variable.
struct EnvironmentChange {
  std::string name;
  std::optional<std::string> value;
};

// The console a child gets on Windows (POSIX has none): kHidden, one of its
// own without a window; kNone, none at all, so that no console host process
// is started beside it (Wine may leave that running after the child is
// killed, holding the test's output open).
enum class ChildConsole { kHidden, kNone };

// A program running beside the test, its standard output and error written
// to files. Killed (and waited for) on destruction if it still runs.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::string& out_path, const std::string& err_path,
               const std::vector<EnvironmentChange>& environment,
               ChildConsole console = ChildConsole::kHidden);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return started_; }
  // The exit status once the program has ended, without waiting: its exit
  // code, or on POSIX 128 + the signal that ended it.
  std::optional<int> Poll();
  // Waits for the program's end and returns its status as Poll does.
  int Wait();
  // Ends the program at once, as a kill from outside would (SIGKILL;
  // TerminateProcess), and waits for it. True when the kill ended it; false
  // when it had already ended by itself.
  bool Kill();
  // The program's resident memory in KiB, or -1.
  int64_t ResidentKiB() const;

 private:
  bool started_ = false;
  std::optional<int> status_;
  intptr_t process_ = -1;  // pid, or the process HANDLE
};

// The paths of the programs running now whose executable file lies in
// `folder` (as spelt there; letter case ignored on Windows). Where the
// system does not tell (POSIX without /proc), empty.
std::vector<std::string> ProgramsRunningFrom(const std::string& folder);

}  // namespace platform::test_support

#endif  // PLATFORM_TEST_SUPPORT_H_
