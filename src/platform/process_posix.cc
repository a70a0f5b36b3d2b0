#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/process.h"

extern char** environ;

namespace platform {
namespace {

std::string ErrnoText(int err) {
  return std::error_code(err, std::generic_category()).message();
}

// Programs run this much nicer than the service.
constexpr int kNiceIncrement = 10;

// Done from here rather than in the child, which posix_spawn gives no hook
// for: the program runs its first instants at our priority, which is harmless.
// A failure only costs some speed, so it is not an error.
void LowerPriority(pid_t pid) {
  errno = 0;
  int own = ::getpriority(PRIO_PROCESS, 0);
  if (own == -1 && errno != 0) return;
  int target = std::min(own + kNiceIncrement, 19);
  if (target > own) ::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), target);
}

// Closes a descriptor once, on every path.
class Fd {
 public:
  Fd() = default;
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read_end;
  Fd write_end;
};

base::MaybeError MakePipe(Pipe& p) {
  int fds[2];
  // Close-on-exec, so children started by other threads at the same time do
  // not inherit our write ends and keep our reads from ever seeing EOF.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return base::Error("pipe: " + ErrnoText(errno));
  }
  p.read_end.Reset(fds[0]);
  p.write_end.Reset(fds[1]);
  return std::nullopt;
}

// Fills out and err from the two read ends until both reach end of file.
base::MaybeError Drain(int out_fd, int err_fd, std::string& out,
                       std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* bufs[2] = {&out, &err};
  int open_count = 2;
  char chunk[65536];
  while (open_count > 0) {
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error("poll: " + ErrnoText(errno));
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, chunk, sizeof chunk);
      if (got > 0) {
        bufs[i]->append(chunk, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i].fd = -1;  // end of file (or a broken pipe): stop watching
        --open_count;
      }
    }
  }
  return std::nullopt;
}

std::string SignalText(int sig) {
  const char* d = ::sigdescr_np(sig);
  if (d == nullptr) return "signal: " + std::to_string(sig);
  return std::string("signal: ") + d;
}

}  // namespace

base::MaybeError RunProgram(const std::string& program,
                            const std::vector<std::string>& args,
                            const std::string& working_dir, ProgramRun& run) {
  Pipe out_pipe, err_pipe;
  if (auto e = MakePipe(out_pipe)) return e;
  if (auto e = MakePipe(err_pipe)) return e;

  // The working directory changes before the program is looked up, so a
  // relative path must not be resolved a second time inside it.
  std::error_code ec;
  std::string exec_path = std::filesystem::absolute(program, ec).string();
  if (ec) exec_path = program;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe.write_end.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe.write_end.get(), 2);
  if (!working_dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
  }
  // Whatever else this process holds open (images being read by other
  // threads, client connections, a library's files) stays here, close-on-exec
  // or not.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // The child starts with default signal handling and nothing blocked, even
  // when this process ignores SIGPIPE or blocks signals in its threads.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, exec_path.c_str(), &actions, &attr, argv.data(),
                         environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  out_pipe.write_end.Close();
  err_pipe.write_end.Close();
  if (rc != 0) return base::Error("exec " + program + ": " + ErrnoText(rc));
  LowerPriority(pid);

  base::MaybeError drain_err =
      Drain(out_pipe.read_end.get(), err_pipe.read_end.get(), run.out, run.err);
  out_pipe.read_end.Close();
  err_pipe.read_end.Close();

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return base::Error("wait " + program + ": " + ErrnoText(errno));
    }
  }
  if (drain_err) return drain_err;

  if (WIFEXITED(status)) {
    run.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    run.ended_by = SignalText(WTERMSIG(status));
  } else {
    run.ended_by = "unexpected wait status " + std::to_string(status);
  }
  return std::nullopt;
}

}  // namespace platform
