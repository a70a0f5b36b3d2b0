// Helper of bench_thumbnail, run as a child process so that whole processes
// are compared with whole processes.
//
//   bench_thumbnail_one thumb FILE...       one thumbnail of each file; exit 1
//                                           on the first failure
//   bench_thumbnail_one maxrss PROG ARG...  runs PROG with its output sent to
//                                           /dev/null and prints its peak
//                                           resident memory in KiB
//
// The kernel carries a process's peak memory across fork and exec, so a
// child of a large process reports at least the parent's size. This program
// stays small and starts the measured program itself.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "img/thumbnail.h"
#include "thumblib/thumb_library.h"

namespace {

int Thumb(int argc, char** argv) {
  // The thumbnail library binding prints its call lines to standard output.
  std::fflush(stdout);
  if (!std::freopen("/dev/null", "w", stdout)) return 1;
  for (int i = 0; i < argc; ++i) {
    base::Result<img::Image> thumb = img::MakeThumbnail(argv[i]);
    if (!thumb) {
      std::fprintf(stderr, "%s: %s\n", argv[i], thumb.error().text().c_str());
      return 1;
    }
  }
  return 0;
}

int MaxRss(char** argv) {
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("fork");
    return 1;
  }
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execvp(argv[0], argv);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      std::perror("wait4");
      return 1;
    }
  }
  std::printf("%ld\n", usage.ru_maxrss);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The thumbnail library as the service loads it: from the tool folder.
  thumblib::SetLibraryDir(TOOL_BIN_DIR);
  if (argc >= 2 && std::strcmp(argv[1], "thumb") == 0) {
    return Thumb(argc - 2, argv + 2);
  }
  if (argc >= 3 && std::strcmp(argv[1], "maxrss") == 0) {
    return MaxRss(argv + 2);
  }
  std::fprintf(stderr,
               "usage: %s thumb FILE... | maxrss PROGRAM [ARGUMENT...]\n",
               argv[0]);
  return 2;
}
