#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/test_support.h"

extern char** environ;

namespace platform::test_support {
namespace {

timeval ToTimeval(std::chrono::milliseconds ms) {
  return timeval{static_cast<time_t>(ms.count() / 1000),
                 static_cast<suseconds_t>(ms.count() % 1000 * 1000)};
}

}  // namespace

void SetEnvironmentVariable(const std::string& name,
                            const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

std::optional<int> OwnNiceness() {
  errno = 0;
  const int own = ::getpriority(PRIO_PROCESS, 0);
  if (own == -1 && errno != 0) return std::nullopt;
  return own;
}

bool RunsShellScripts() { return true; }

std::string AddressInUseText() {
  return std::error_code(EADDRINUSE, std::generic_category()).message();
}

InheritableFile::InheritableFile(const std::string& path)
    : value_(::open(path.c_str(), O_RDONLY)) {}  // not close-on-exec

InheritableFile::~InheritableFile() {
  if (value_ >= 0) ::close(static_cast<int>(value_));
}

bool InheritableFile::ok() const { return value_ >= 0; }

LoopbackClient::LoopbackClient(uint16_t port,
                               std::chrono::milliseconds receive_timeout)
    : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
  open_ = socket_ >= 0;
  if (!open_) return;
  const timeval tv = ToTimeval(receive_timeout);
  ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ =
      ::connect(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

LoopbackClient::~LoopbackClient() { Close(); }

void LoopbackClient::Close() {
  if (open_) ::close(socket_);
  open_ = false;
}

void LoopbackClient::SetReceiveBuffer(int bytes) {
  ::setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

void LoopbackClient::SetSendTimeout(std::chrono::milliseconds timeout) {
  const timeval tv = ToTimeval(timeout);
  ::setsockopt(socket_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int64_t LoopbackClient::SendOnce(std::string_view data) {
  const ssize_t n = ::send(socket_, data.data(), data.size(), MSG_NOSIGNAL);
  return n < 0 ? -1 : n;
}

bool LoopbackClient::SendAll(std::string_view data) {
  while (!data.empty()) {
    const int64_t n = SendOnce(data);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int64_t LoopbackClient::Receive(char* buffer, size_t size) {
  const ssize_t n = ::recv(socket_, buffer, size, 0);
  return n < 0 ? -1 : n;
}

HeldPort::HeldPort() : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(socket_, 1);
  socklen_t len = sizeof addr;
  ::getsockname(socket_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

HeldPort::~HeldPort() {
  if (socket_ >= 0) ::close(socket_);
}

ChildProcess::ChildProcess(const std::string& program,
                           const std::vector<std::string>& args,
                           const std::string& out_path,
                           const std::string& err_path,
                           const std::vector<EnvironmentChange>& environment) {
  std::vector<std::string> argv_s = {program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    bool changed = false;
    for (const EnvironmentChange& c : environment) {
      changed |= entry.starts_with(c.name + "=");
    }
    if (!changed) env_s.emplace_back(entry);
  }
  for (const EnvironmentChange& c : environment) {
    if (c.value) env_s.push_back(c.name + "=" + *c.value);
  }
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  started_ = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(),
                         envp.data()) == 0;
  posix_spawn_file_actions_destroy(&actions);
  process_ = pid;
}

ChildProcess::~ChildProcess() {
  if (started_ && !status_) {
    ::kill(static_cast<pid_t>(process_), SIGKILL);
    int st;
    ::waitpid(static_cast<pid_t>(process_), &st, 0);
  }
}

std::optional<int> ChildProcess::Poll() {
  if (!started_ || status_) return status_;
  int st;
  if (::waitpid(static_cast<pid_t>(process_), &st, WNOHANG) ==
      static_cast<pid_t>(process_)) {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  return status_;
}

int64_t ChildProcess::Id() const { return started_ ? process_ : -1; }

int64_t ChildProcess::ResidentKiB() const {
  std::ifstream in("/proc/" + std::to_string(process_) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
  }
  return -1;
}

std::vector<std::string> ProgramsStartedBy(int64_t id) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // The parent's id is the second field after the parenthesized name.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    int64_t parent = -1;
    if (fields >> state >> parent && parent == id && state != "Z") {
      // The name is the file name, at most 15 bytes of it.
      const size_t open = stat.find('(');
      names.push_back(stat.substr(open + 1, close - open - 1));
    }
  }
  return names;
}

}  // namespace platform::test_support
