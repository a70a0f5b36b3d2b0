// The integer and string rules are covered through the service's options
// (options_test.cc); these cases cover booleans and the words after the
// options, which only the companion programs use.
#include "app/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace app {
namespace {

using Outcome = ParsedFlags::Outcome;

constexpr FlagDef kDefs[] = {
    {"force", FlagKind::kBool, "force it"},
    {"name", FlagKind::kString, "a name"},
};

struct BoolCase {
  std::vector<std::string> args;
  bool force;
  std::string name;
  std::vector<std::string> rest;
};

TEST(FlagsTest, BooleansTakeNoFollowingWord) {
  const BoolCase cases[] = {
      {{"-force"}, true, "", {}},
      {{"--force"}, true, "", {}},
      {{"-force=false"}, false, "", {}},
      {{"-force=0", "-name", "x"}, false, "x", {}},
      {{"-force=T"}, true, "", {}},
      // The word after a boolean is not its value.
      {{"-force", "false"}, true, "", {"false"}},
      {{"-force", "-name", "a b", "w1", "-w2"}, true, "a b", {"w1", "-w2"}},
      {{"-name", "-force"}, false, "-force", {}},
      {{"--", "-force"}, false, "", {"-force"}},
  };
  for (const BoolCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ParsedFlags parsed = ParseFlags(kDefs, c.args);
    ASSERT_EQ(parsed.outcome, Outcome::kRun) << parsed.error;
    bool force = false;
    std::string name;
    for (const FlagValue& v : parsed.values) {
      if (v.def->name == "force") force = v.on;
      if (v.def->name == "name") name = v.text;
    }
    EXPECT_EQ(force, c.force);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(parsed.rest, c.rest);
  }
}

TEST(FlagsTest, BadBooleanValueIsAnError) {
  const ParsedFlags parsed =
      ParseFlags(kDefs, std::vector<std::string>{"-force=yes"});
  EXPECT_EQ(parsed.outcome, Outcome::kError);
  EXPECT_EQ(parsed.error,
            "invalid boolean value \"yes\" for -force: parse error");
}

TEST(FlagsTest, UsageOmitsTheTypeOfBooleans) {
  EXPECT_EQ(FlagsUsage(kDefs),
            "  -force\n    \tforce it\n  -name string\n    \ta name\n");
}

}  // namespace
}  // namespace app
