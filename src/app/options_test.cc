/*
 * Checks the service's option parsing from the outside, through tables of command lines with the
 * result each must give. Accepted lines are compared by all three settings, rejected ones by their
 * exact error text, and help requests by outcome alone. Since the service's options are integers
 * and strings, these cases also exercise the number and string rules of the shared flag parser.
 */
#include "app/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace app {
namespace {

using Outcome = ParsedOptions::Outcome;
using ::testing::HasSubstr;

// Each case lists all three settings, so an option that leaks into the wrong field is noticed too.
struct RunCase {
  std::vector<std::string> args;
  int64_t port;
  std::string bin_dir;
  std::string cache_dir;
};

TEST(OptionsTest, AcceptedCommandLines) {
  // Where an option is absent the default is expected: 8080 for the port and empty directories.
  // The prefixed numbers check the arithmetic: 0x1F90 is 4096 + 3840 + 144 = 8080, and 017 is 8 +
  // 7 = 15. The last row is the largest value an int64_t holds.
  const RunCase cases[] = {
      {{}, 8080, "", ""},
      {{"-port", "9000"}, 9000, "", ""},
      {{"-port=9001"}, 9001, "", ""},
      {{"--port", "9002"}, 9002, "", ""},
      {{"--port=9003"}, 9003, "", ""},
      {{"-binDir", "/opt/bin", "-cacheDir=/tmp/c"}, 8080, "/opt/bin", "/tmp/c"},
      // A value may itself start with a dash or contain "=".
      {{"-binDir", "-odd", "-cacheDir=a=b"}, 8080, "-odd", "a=b"},
      {{"-cacheDir="}, 8080, "", ""},
      // The last occurrence wins.
      {{"-port", "1", "-port", "2"}, 2, "", ""},
      // Parsing stops at the first word that is not an option...
      {{"word", "-port", "9004"}, 8080, "", ""},
      {{"-port", "9005", "word", "-nope"}, 9005, "", ""},
      // ...at a lone dash, and after a lone "--", which it consumes.
      {{"-", "-port", "9006"}, 8080, "", ""},
      {{"--", "-port", "9007"}, 8080, "", ""},
      // Integer forms with a base prefix, signs and underscores.
      {{"-port", "0x1F90"}, 8080, "", ""},
      {{"-port", "017"}, 15, "", ""},
      {{"-port", "0b11"}, 3, "", ""},
      {{"-port", "0o17"}, 15, "", ""},
      {{"-port", "0x_1F_90"}, 8080, "", ""},
      {{"-port", "+7"}, 7, "", ""},
      {{"-port", "-1"}, -1, "", ""},
      {{"-port", "0"}, 0, "", ""},
      {{"-port", "9223372036854775807"}, 9223372036854775807, "", ""},
  };
  for (const RunCase& c : cases) {
    // Adds the command line to any failure message, as the cases share the same assertions.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ParsedOptions parsed = ParseOptions(c.args);
    // Stops the whole test at the first line that is refused, since the settings would mean
    // nothing then; the parser's error is printed.
    ASSERT_EQ(parsed.outcome, Outcome::kRun) << parsed.error;
    EXPECT_EQ(parsed.options.port, c.port);
    EXPECT_EQ(parsed.options.bin_dir, c.bin_dir);
    EXPECT_EQ(parsed.options.cache_dir, c.cache_dir);
  }
}

// The error is compared as a whole, so a change of wording in the parser has to be made here as
// well.
struct ErrorCase {
  std::vector<std::string> args;
  std::string error;
};

TEST(OptionsTest, RejectedCommandLines) {
  // Names are matched with case, so "-Port" is unknown, and messages show one dash even for
  // "--nope=1". "08" fails because 8 is no octal digit, and 9223372036854775808 is one above the
  // int64_t maximum.
  const ErrorCase cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-Port", "1"}, "flag provided but not defined: -Port"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-binDir"}, "flag needs an argument: -binDir"},
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port="}, "invalid value \"\" for flag -port: parse error"},
      {{"-port", "80x"}, "invalid value \"80x\" for flag -port: parse error"},
      {{"-port", "08"}, "invalid value \"08\" for flag -port: parse error"},
      {{"-port", "1_000"},
       "invalid value \"1_000\" for flag -port: parse error"},
      {{"-port", "0x"}, "invalid value \"0x\" for flag -port: parse error"},
      {{"-port", " 80"}, "invalid value \" 80\" for flag -port: parse error"},
      {{"-port", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -port: value out of "
       "range"},
      {{"---port", "1"}, "bad flag syntax: ---port"},
      {{"-=1"}, "bad flag syntax: -=1"},
      // An error before the first plain word still counts.
      {{"-port", "1", "-x", "word"}, "flag provided but not defined: -x"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ParsedOptions parsed = ParseOptions(c.args);
    EXPECT_EQ(parsed.outcome, Outcome::kError);
    EXPECT_EQ(parsed.error, c.error);
  }
}

TEST(OptionsTest, HelpRequests) {
  // Help is recognised with one or two dashes, after valid options, and with an attached value,
  // which is ignored.
  const std::vector<std::vector<std::string>> cases = {
      {"-h"},     {"-help"}, {"--h"}, {"--help"}, {"-port", "1", "-h"},
      {"-help=1"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_EQ(ParseOptions(args).outcome, Outcome::kHelp);
  }
  // After the first plain word a help request is ignored like any option.
  EXPECT_EQ(ParseOptions(std::vector<std::string>{"run", "-h"}).outcome,
            Outcome::kRun);
}

TEST(OptionsTest, UsageListsEveryOptionWithItsHelp) {
  // The program name is the caller's choice and is expected back in the heading.
  const std::string usage = UsageText("imgsvc");
  EXPECT_THAT(usage, HasSubstr("Usage of imgsvc:"));
  // The line feed in the pattern pins the type word to the end of its line, with the help text on
  // the next.
  EXPECT_THAT(usage, HasSubstr("-port int\n"));
  EXPECT_THAT(usage, HasSubstr("server port (default 8080)"));
  EXPECT_THAT(usage, HasSubstr("-binDir string\n"));
  EXPECT_THAT(usage, HasSubstr("dir for image processing executables"));
  EXPECT_THAT(usage, HasSubstr("-cacheDir string\n"));
  EXPECT_THAT(usage, HasSubstr("dir for image backup and thumbnails"));
  EXPECT_EQ(usage.back(), '\n');
}

}  // namespace
}  // namespace app
