// What process_test_child's "log" mode writes, shared with the test that
// reads it back.
#ifndef PLATFORM_PROCESS_TEST_CHILD_H_
#define PLATFORM_PROCESS_TEST_CHILD_H_

#include <string>
#include <vector>

#include "base/log.h"

namespace platform {

inline constexpr const char* kLogLineMessage = "concurrent line";

// The fields of line n of thread t: both numbers, and a padding of a length
// that differs from line to line (up to about 3 KiB, under the 4 KiB that
// a pipe takes in one piece), so that a line cut or mixed with another does
// not read as a whole one.
inline std::vector<base::log::Field> LogLineFields(int t, int n) {
  const size_t pad = static_cast<size_t>((t * 977 + n * 131) % 3000 + 1);
  return {{"n", std::to_string(n)},
          {"pad", std::string(pad, static_cast<char>('a' + t % 26))},
          {"thread", std::to_string(t)}};
}

}  // namespace platform

#endif  // PLATFORM_PROCESS_TEST_CHILD_H_
