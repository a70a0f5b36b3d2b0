#include "base/log.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace base::log {
namespace {

TEST(LogFormat, Table) {
  struct Case {
    Level level;
    int64_t seconds;
    std::string message;
    std::vector<Field> fields;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Level::kInfo, 0, "Debug: false", {},
       "\x1b[34m  INFO\x1b[0m[0000] Debug: false             \n"},
      {Level::kDebug, 7, "x", {},
       "\x1b[37m DEBUG\x1b[0m[0007] x                        \n"},
      {Level::kWarn, 12345, "a message that is longer than 25", {},
       "\x1b[33m  WARN\x1b[0m[12345] a message that is longer than 25\n"},
      {Level::kError, 3, "[cmd] /bin/x: exit status 1",
       {{"std", "out"}, {"err", "boom"}},
       "\x1b[31m ERROR\x1b[0m[0003] [cmd] /bin/x: exit status 1"
       " \x1b[31merr\x1b[0m=boom \x1b[31mstd\x1b[0m=out\n"},
      {Level::kFatal, 1, "listen tcp: address in use", {},
       "\x1b[31m FATAL\x1b[0m[0001] listen tcp: address in use\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatLine(c.level, c.seconds, c.message, c.fields), c.want)
        << c.message;
  }
}

TEST(Log, LevelFilterAndWholeLinesUnderConcurrency) {
  std::vector<std::string> lines;
  SetSinkForTesting([&](std::string_view l) { lines.emplace_back(l); });
  SetLevel(Level::kInfo);
  Debug("hidden");
  Info("shown");
  EXPECT_EQ(lines.size(), 1u);
  lines.clear();

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) Info("thread " + std::to_string(t));
    });
  }
  for (auto& th : threads) th.join();
  SetSinkForTesting(nullptr);
  ASSERT_EQ(lines.size(), 800u);
  for (const std::string& l : lines) {
    ASSERT_EQ(l.back(), '\n');
    ASSERT_EQ(l.find('\n'), l.size() - 1);
  }
}

}  // namespace
}  // namespace base::log
