#include "app/options.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace app {
namespace {

enum class Kind { kInt, kString };

struct OptionDef {
  const char* name;
  Kind kind;
  const char* help;
};

// Sorted by name: the usage text lists them in this order.
constexpr OptionDef kOptions[] = {
    {"binDir", Kind::kString, "dir for image processing executables"},
    {"cacheDir", Kind::kString, "dir for image backup and thumbnails"},
    {"port", Kind::kInt, "server port"},
};

const OptionDef* FindOption(std::string_view name) {
  for (const OptionDef& option : kOptions) {
    if (name == option.name) return &option;
  }
  return nullptr;
}

// Parses a signed integer the way the option syntax promises: an optional
// sign, then decimal, or "0x"/"0o"/"0b"/leading-zero octal prefixes, with
// underscores allowed between digits only when a prefix is given. Returns an
// empty string on success, or the reason ("parse error", "value out of
// range").
std::string ParseInt(std::string_view text, int64_t* out) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return "parse error";
  int base = 10;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    const char p = s[1];
    if (p == 'x' || p == 'X') {
      base = 16, prefixed = true, s.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8, prefixed = true, s.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2, prefixed = true, s.remove_prefix(2);
    } else {
      base = 8, prefixed = true, s.remove_prefix(1);
    }
  }
  if (s.empty() && base != 8) return "parse error";
  // Magnitude limit: one more than the largest positive value for negatives.
  const uint64_t limit =
      negative ? uint64_t{1} << 63
               : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t value = 0;
  bool overflow = false;
  // A base prefix counts as a digit: "0x_1F" is fine, "_1" is not.
  bool last_underscore = !prefixed;
  for (char c : s) {
    if (c == '_') {
      if (!prefixed || last_underscore) return "parse error";
      last_underscore = true;
      continue;
    }
    last_underscore = false;
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'z') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'Z') {
      digit = c - 'A' + 10;
    } else {
      return "parse error";
    }
    if (digit >= base) return "parse error";
    if (value > (limit - digit) / base) {
      overflow = true;
    } else {
      value = value * base + digit;
    }
  }
  if (last_underscore && !s.empty()) return "parse error";
  if (overflow) return "value out of range";
  *out =
      negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
  return "";
}

}  // namespace

ParsedOptions ParseOptions(std::span<const std::string> args) {
  ParsedOptions result;
  auto fail = [&result](std::string error) {
    result.outcome = ParsedOptions::Outcome::kError;
    result.error = std::move(error);
    return result;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option word
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + arg);
    }
    std::string_view value;
    bool has_value = false;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    const OptionDef* option = FindOption(name);
    if (option == nullptr) {
      if (name == "h" || name == "help") {
        result.outcome = ParsedOptions::Outcome::kHelp;
        return result;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        return fail("flag needs an argument: -" + std::string(name));
      }
      value = args[++i];
    }
    if (option->kind == Kind::kInt) {
      int64_t v = 0;
      std::string why = ParseInt(value, &v);
      if (!why.empty()) {
        return fail("invalid value \"" + std::string(value) + "\" for flag -" +
                    std::string(name) + ": " + why);
      }
      result.options.port = v;
    } else if (name == "binDir") {
      result.options.bin_dir = value;
    } else {
      result.options.cache_dir = value;
    }
  }
  return result;
}

std::string UsageText(std::string_view program) {
  std::string text = "Usage of ";
  text.append(program);
  text += ":\n";
  for (const OptionDef& option : kOptions) {
    text += "  -";
    text += option.name;
    text += option.kind == Kind::kInt ? " int" : " string";
    text += "\n    \t";
    text += option.help;
    if (option.kind == Kind::kInt) text += " (default 8080)";
    text += "\n";
  }
  return text;
}

}  // namespace app
