#include "platform/startup.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace platform {
namespace {

TEST(WindowsVersionTest, FromWindows10Version1903On) {
  // The codec programs' UTF-8 process code page came with 1903; the
  // long-term releases before it (1607, 1809) are still in service.
  struct Case {
    const char* name;
    uint32_t major, minor, build;
    bool supported;
  };
  const Case cases[] = {
      {"8.1", 6, 3, 9600, false},
      {"10 1607 (LTSB 2016)", 10, 0, 14393, false},
      {"10 1809 (LTSC 2019)", 10, 0, 17763, false},
      {"10 1903", 10, 0, 18362, true},
      {"10 2004", 10, 0, 19041, true},
      {"11 23H2", 10, 0, 22631, true},
      {"a later 10.x", 10, 1, 0, true},
      {"a later major version", 11, 0, 0, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WindowsVersionIsSupported(c.major, c.minor, c.build), c.supported)
        << c.name;
  }
}

TEST(WindowsVersionTest, ThisSystemIsSupported) {
  // Where the tests run: a Windows 10 or 11 (the check reads the system's
  // own version, not the 6.2 that GetVersionEx shows a program without a
  // manifest), or Wine, whatever Windows version it reports.
  const auto unsupported = CheckSystemVersion();
  EXPECT_FALSE(unsupported.has_value())
      << unsupported->message << " (found " << unsupported->found << ")";
}

}  // namespace
}  // namespace platform
