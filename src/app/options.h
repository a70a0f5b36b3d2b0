// Command-line options of the service.
//
// The syntax is that of app/flags.h: "-name value" or "-name=value", with
// "--name" accepted as well. Parsing stops at the first argument that is not
// an option (the rest is ignored); a lone "--" also ends the options and is
// consumed. "-h" and "-help" ask for the usage text.
//
// Thread safety: pure functions.
#ifndef APP_OPTIONS_H_
#define APP_OPTIONS_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace app {

struct Options {
  int64_t port = 8080;
  std::string bin_dir;
  std::string cache_dir;
};

struct ParsedOptions {
  enum class Outcome { kRun, kHelp, kError };
  Outcome outcome = Outcome::kRun;
  Options options;
  // Set when outcome is kError, e.g. "flag provided but not defined: -x".
  std::string error;
};

// Parses the arguments that follow the program name.
ParsedOptions ParseOptions(std::span<const std::string> args);

// The usage text listing every option with its help text and default,
// ending with a line feed.
std::string UsageText(std::string_view program);

}  // namespace app

#endif  // APP_OPTIONS_H_
