// imgsvc-recover: see recover/recover.h.
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "recover/recover.h"

int main(int argc, char** argv) {
  // Output cut short by a closed pipe shows as a failed write, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  const std::string program = argc > 0 ? argv[0] : "imgsvc-recover";
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return recover::Run(program, args, std::cout, std::cerr);
}
