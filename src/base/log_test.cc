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

// What a program prints reaches the log bounded and printable, whatever it
// is: short text whole, anything else cut with its size.
TEST(LogExcerpt, Table) {
  const std::string jpeg_head("\xff\xd8\xff\xe0\x00\x10JFIF\x00", 11);
  const std::string image = jpeg_head + std::string(1367260 - 11, '\x80');
  struct Case {
    const char* label;
    std::string bytes;
    std::string want_prefix;  // with whole: the answer; empty: the bytes
    bool whole;               // comes back without a size
  };
  const std::vector<Case> cases = {
      {"empty", "", "", true},
      {"warning with line breaks", "Corrupt JPEG data: 2 bytes\n\tmore\n",
       "Corrupt JPEG data: 2 bytes\\n\tmore\\n", true},
      {"UTF-8 text", "caf\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x93\xb7", "", true},
      {"text at the limit", std::string(kExcerptWholeLimit, 'w'), "", true},
      {"text over the limit", std::string(kExcerptWholeLimit + 1, 'w'),
       std::string(kExcerptBytes, 'w') + " ... (513 bytes)", false},
      {"an image", image, "\\xff\\xd8\\xff\\xe0\\x00\\x10JFIF\\x00\\x80",
       false},
      {"short but with a zero byte", std::string("a\0b", 3),
       "a\\x00b ... (3 bytes)", false},
      {"terminal escape", "\x1b[31mred", "\\x1b[31mred ... (8 bytes)", false},
      {"carriage return", "10%\r20%", "10%\\x0d20%", false},
      {"invalid UTF-8 forms",
       "\xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80 \xc2\x85 \xe6\x97",
       "\\xc0\\xaf \\xed\\xa0\\x80 \\xf4\\x90\\x80\\x80 \\xc2\\x85 "
       "\\xe6\\x97 ... (17 bytes)",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string got = Excerpt(c.bytes);
    if (c.whole) {
      EXPECT_EQ(got, c.want_prefix.empty() ? c.bytes : c.want_prefix);
      continue;
    }
    EXPECT_EQ(got.rfind(c.want_prefix, 0), 0u) << got;
    EXPECT_NE(got.find(" ... (" + std::to_string(c.bytes.size()) + " bytes)"),
              std::string::npos)
        << got;
    EXPECT_LE(got.size(), 4 * kExcerptBytes + 32);
    for (unsigned char ch : got) {
      EXPECT_TRUE((ch >= 0x20 && ch != 0x7f) || ch == '\t') << got;
    }
  }
}

// Diagnostic lines reach standard output as they are, each ending with one
// line feed, whatever the sink and level.
TEST(Log, DiagnosticLinesGoStraightToStandardOutput) {
  std::vector<std::string> lines;
  SetSinkForTesting([&](std::string_view l) { lines.emplace_back(l); });
  SetLevel(Level::kFatal);
  ::testing::internal::CaptureStdout();
  PrintDiagnostic("a line");
  PrintDiagnostic("ends with one\n");
  PrintDiagnostic("");
  const std::string out = ::testing::internal::GetCapturedStdout();
  SetLevel(Level::kInfo);
  SetSinkForTesting(nullptr);
  EXPECT_EQ(out, "a line\nends with one\n\n");
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace base::log
