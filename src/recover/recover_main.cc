// imgsvc-recover: see recover/recover.h.
#include <iostream>
#include <string>
#include <vector>

#include "platform/startup.h"
#include "recover/recover.h"

int main(int argc, char** argv) {
  // Output cut short by a closed pipe shows as a failed write, not a signal;
  // on Windows the output's bytes are as on POSIX and the paths on the
  // command line arrive as UTF-8.
  platform::PrepareProcess();
  std::vector<std::string> args = platform::ProgramArguments(argc, argv);
  const std::string program = args.empty() ? "imgsvc-recover" : args.front();
  if (!args.empty()) args.erase(args.begin());
  return recover::Run(program, args, std::cout, std::cerr);
}
