#include <signal.h>

#include "platform/startup.h"

namespace platform {

void PrepareProcess() { ::signal(SIGPIPE, SIG_IGN); }

std::optional<UnsupportedSystem> CheckSystemVersion() { return std::nullopt; }

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  if (argc <= 0) return {};
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace platform
