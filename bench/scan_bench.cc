// Include of a large tree against find(1) on the same tree, in one run.
//
//   scan_bench [folders] [files per folder] [rounds]
//
// Builds <folders> folders of <files per folder> empty ".jpg" files under a
// fresh temporary folder, then alternates, <rounds> times each:
//   - find ROOT -type f -printf '%s\n' >/dev/null (a child process; the
//     time from spawn to its exit);
//   - Include of ROOT into a fresh manager, with a name sink that keeps the
//     count and last name under a lock as the live progress report does
//     (the time of the call; building and dropping the manager is outside).
// Prints the median of each side and their ratio, and the heap bytes and
// resident memory that one registered task costs (measured on the first
// Include of the run).
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "task/manager.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

long VmRssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

double TimeFind(const std::string& root) {
  std::vector<std::string> args = {"find", root,      "-type",
                                   "f",    "-printf", "%s\n"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  auto start = Clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, "find", &fa, nullptr, argv.data(), environ) != 0) {
    std::perror("find");
    std::exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  auto end = Clock::now();
  posix_spawn_file_actions_destroy(&fa);
  return Seconds(end - start);
}

struct Progress {
  std::mutex mu;
  long count = 0;
  std::string last;
};

double TimeInclude(const std::string& root, size_t* tasks, long* heapBytes,
                   long* rssKb) {
  // The cache folder is the working directory, as the service's default.
  auto m = std::make_unique<task::taskManager>(1, task::CacheStore());
  Progress p;
  const long heap0 = static_cast<long>(mallinfo2().uordblks);
  const long rss0 = VmRssKb();
  auto start = Clock::now();
  std::vector<task::TaskImagePtr> got = m->Include(
      [&p](const std::string& name) {
        std::lock_guard<std::mutex> l(p.mu);
        ++p.count;
        p.last = name;
      },
      {root});
  auto end = Clock::now();
  got.clear();
  got.shrink_to_fit();
  *heapBytes = static_cast<long>(mallinfo2().uordblks) - heap0;
  *rssKb = VmRssKb() - rss0;
  *tasks = m->Images().size();
  if (p.count != static_cast<long>(*tasks)) {
    std::fprintf(stderr, "progress saw %ld names for %zu tasks\n", p.count,
                 *tasks);
    std::exit(1);
  }
  return Seconds(end - start);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int folders = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int files = argc > 2 ? std::atoi(argv[2]) : 100;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 7;
  namespace fs = std::filesystem;

  std::string tmpl = (fs::temp_directory_path() / "scan-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::string root = tmpl;
  for (int d = 0; d < folders; ++d) {
    const std::string dir = root + "/folder" + std::to_string(d);
    fs::create_directory(dir);
    for (int f = 0; f < files; ++f) {
      std::ofstream(dir + "/image" + std::to_string(f) + ".jpg");
    }
  }
  std::printf("tree: %d folders x %d files under %s\n", folders, files,
              root.c_str());
  TimeFind(root);  // warm the caches for both sides

  std::vector<double> find, include;
  size_t tasks = 0;
  long heap = 0, rss = 0;
  for (int r = 0; r < rounds; ++r) {
    long h, k;
    // Alternate which side goes first.
    if (r % 2 == 0) find.push_back(TimeFind(root));
    include.push_back(TimeInclude(root, &tasks, &h, &k));
    if (r % 2 == 1) find.push_back(TimeFind(root));
    if (r == 0) heap = h, rss = k;
  }
  const double f = Median(find), i = Median(include);
  std::printf("find    median %.1f ms\n", f * 1000);
  std::printf("Include median %.1f ms (%zu tasks)\n", i * 1000, tasks);
  std::printf("ratio Include/find %.2f\n", i / f);
  std::printf("per task: %.0f heap bytes, %.0f resident bytes\n",
              static_cast<double>(heap) / tasks,
              static_cast<double>(rss) * 1024 / tasks);
  fs::remove_all(root);
  return 0;
}
