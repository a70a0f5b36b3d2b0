/*
 * Maps the service's command line onto its settings. A constant table describes the options, the
 * shared flag parser does the syntax work, and the outcome and values are then copied into the
 * service's own result type. The same table feeds the usage text.
 */
#include "app/options.h"

#include "app/flags.h"

namespace app {
namespace {

// Sorted by name: the usage text lists them in this order.
constexpr FlagDef kOptions[] = {
    {"binDir", FlagKind::kString, "dir for image processing executables"},
    {"cacheDir", FlagKind::kString, "dir for image backup and thumbnails"},
    {"port", FlagKind::kInt, "server port", "8080"},
};

}  // namespace

ParsedOptions ParseOptions(std::span<const std::string> args) {
  // Starts with the defaults of Options, which remain for options not given. The "8080" in the
  // table is only usage text, so the two must be changed together.
  ParsedOptions result;
  const ParsedFlags parsed = ParseFlags(kOptions, args);
  switch (parsed.outcome) {
    case ParsedFlags::Outcome::kHelp:
      result.outcome = ParsedOptions::Outcome::kHelp;
      return result;
    case ParsedFlags::Outcome::kError:
      result.outcome = ParsedOptions::Outcome::kError;
      result.error = parsed.error;
      return result;
    case ParsedFlags::Outcome::kRun:
      break;
  }
  // Words after the options are ignored.
  for (const FlagValue& v : parsed.values) {
    if (v.def->name == "port") {
      result.options.port = v.number;
    } else if (v.def->name == "binDir") {
      // Values arrive in command-line order and each assignment overwrites the last, so a repeated
      // option ends with its final value.
      result.options.bin_dir = v.text;
    } else {
      // Stands for cacheDir, the one name left in the table; a new option needs its own branch
      // above or its text would land here.
      result.options.cache_dir = v.text;
    }
  }
  return result;
}

std::string UsageText(std::string_view program) {
  std::string text = "Usage of ";
  text.append(program);
  text += ":\n";
  text += FlagsUsage(kOptions);
  return text;
}

}  // namespace app
