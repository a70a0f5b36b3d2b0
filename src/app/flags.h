// The command-line syntax shared by the service and its companion programs.
//
// The rules are the usual single-dash ones: "-name value" or "-name=value",
// with "--name" accepted as well. A boolean option takes no following word
// ("-list"), only an attached value ("-list=false"). Parsing stops at the
// first argument that is not an option; a lone "--" also ends the options and
// is consumed. "-h" and "-help" ask for the usage text unless a table defines
// them.
//
// Thread safety: pure functions.
#ifndef APP_FLAGS_H_
#define APP_FLAGS_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace app {

enum class FlagKind { kBool, kInt, kString };

struct FlagDef {
  std::string_view name;
  FlagKind kind;
  std::string_view help;
  // Shown in the usage text as " (default <text>)" when not empty.
  std::string_view default_text = {};
};

struct FlagValue {
  const FlagDef* def = nullptr;
  std::string text;    // the value as written
  int64_t number = 0;  // kInt: the parsed value
  bool on = false;     // kBool: the parsed value
};

struct ParsedFlags {
  enum class Outcome { kRun, kHelp, kError };
  Outcome outcome = Outcome::kRun;
  // Every option given, in command-line order (a later one overrides).
  std::vector<FlagValue> values;
  // The arguments after the options.
  std::vector<std::string> rest;
  // Set when outcome is kError, e.g. "flag provided but not defined: -x".
  std::string error;
};

// Parses args (the words after the program name) against the table defs.
ParsedFlags ParseFlags(std::span<const FlagDef> defs,
                       std::span<const std::string> args);

// One entry per option of defs, in table order: "  -name type\n    \thelp
// (default ...)\n" ("type" is omitted for booleans).
std::string FlagsUsage(std::span<const FlagDef> defs);

}  // namespace app

#endif  // APP_FLAGS_H_
