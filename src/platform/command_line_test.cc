#include "platform/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform {
namespace {

// Each argument and the text that the C runtime's parser (and
// CommandLineToArgvW) turns back into exactly that argument. The round trip
// through a real Windows program is in process_test.cc.
TEST(CommandLineTest, QuotesOnlyWhatTheParserWouldSplitOrEat) {
  const struct {
    const char* arg;
    const char* quoted;
  } cases[] = {
      {"plain", "plain"},
      {"C:\\tools\\in.jpg", "C:\\tools\\in.jpg"},  // backslashes alone stay
      {"a\\", "a\\"},                              // no quote: stays
      {"", "\"\""},                                // empty: must still count
      {"a b", "\"a b\""},
      {"tab\there", "\"tab\there\""},
      {"line\nbreak", "\"line\nbreak\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"\"", "\"\\\"\""},
      {"a\"b", "\"a\\\"b\""},
      // Backslashes before a quote are doubled, plus one for the quote.
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"\\\"", "\"\\\\\\\"\""},
      // Backslashes before the closing quote are doubled.
      {"dir with space\\", "\"dir with space\\\\\""},
      {"two \\\\", "\"two \\\\\\\\\""},
      // Not special to the parsers (there is no shell).
      {"%PATH%", "%PATH%"},
      {"^&|<>", "^&|<>"},
      {"--quality=60-80", "--quality=60-80"},
      {"\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x93\xb7",
       "\"\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x93\xb7\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    std::string line;
    AppendQuotedArgument(c.arg, line);
    EXPECT_EQ(line, c.quoted);
  }
}

TEST(CommandLineTest, ProgramQuotedThenArgumentsBySingleSpaces) {
  EXPECT_EQ(BuildCommandLine("C:\\Program Files\\tools\\cjpeg.exe",
                             {"-quality", "80", "", "out put.jpg"}),
            "\"C:\\Program Files\\tools\\cjpeg.exe\" -quality 80 \"\" "
            "\"out put.jpg\"");
  EXPECT_EQ(BuildCommandLine("tool.exe", {}), "\"tool.exe\"");
}

}  // namespace
}  // namespace platform
