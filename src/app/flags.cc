/*
 * Turns command-line words into typed option values by checking them against a table, and renders
 * the same table as usage text. Parsing runs left to right: each option is split into name and
 * value, looked up in the table, converted according to its kind and appended to the result. The
 * first bad option or help request ends the run and drops the values collected so far. Each parsed
 * value keeps a pointer into the table, so the table must outlive the result.
 */
#include "app/flags.h"

#include <limits>

namespace app {
namespace {

const FlagDef* FindFlag(std::span<const FlagDef> defs, std::string_view name) {
  for (const FlagDef& def : defs) {
    if (name == def.name) return &def;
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
  // The sign comes off before the prefix is looked at, so "-0x10" reads as minus 16.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return "parse error";
  int base = 10;
  bool prefixed = false;
  // A single "0" is too short for a prefix and stays decimal.
  if (s.size() >= 2 && s[0] == '0') {
    const char p = s[1];
    if (p == 'x' || p == 'X') {
      base = 16, prefixed = true, s.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8, prefixed = true, s.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2, prefixed = true, s.remove_prefix(2);
    } else {
      // Only the zero is dropped: "017" leaves "17", which gives 1 * 8 + 7 = 15.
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
      // With a prefix, two underscores in a row are refused; without one, any underscore is.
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
    // Letters up to z were mapped to 10..35 above, so this one test refuses both "08" and the x in
    // "80x".
    if (digit >= base) return "parse error";
    // Tests before multiplying, so value never wraps. With limit 9223372036854775807 and value
    // 922337203685477580, a digit 7 still fits, but for 8 the quotient drops to 922337203685477579
    // and the number is out of range.
    if (value > (limit - digit) / base) {
      // The scan goes on after an overflow, so a malformed character further along is still
      // reported as a parse error.
      overflow = true;
    } else {
      value = value * base + digit;
    }
  }
  // An underscore must be followed by a digit, so "0x1_" fails here.
  if (last_underscore && !s.empty()) return "parse error";
  if (overflow) return "value out of range";
  *out =
      negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
  return "";
}

// The spellings of a boolean value: 1, t, T, true, TRUE, True and their
// negations.
bool ParseBool(std::string_view text, bool* out) {
  // Matching is exact, so a mixed spelling such as "tRUE" is refused.
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == yes) return *out = true;
  }
  for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == no) {
      *out = false;
      return true;
    }
  }
  return false;
}

}  // namespace

ParsedFlags ParseFlags(std::span<const FlagDef> defs,
                       std::span<const std::string> args) {
  ParsedFlags result;
  // Values parsed before the error are discarded, so a caller never sees a half-applied command
  // line.
  auto fail = [&result](std::string error) {
    result.outcome = ParsedFlags::Outcome::kError;
    result.error = std::move(error);
    result.values.clear();
    result.rest.clear();
    return result;
  };
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" is shorter than two characters, so it counts as a plain word and stays in rest.
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option word
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    // Catches a third dash ("---port") and a missing name ("-=1").
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + arg);
    }
    std::string_view value;
    bool has_value = false;
    // Splits at the first "=" only: "-cacheDir=a=b" gives the value "a=b".
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    const FlagDef* def = FindFlag(defs, name);
    if (def == nullptr) {
      // Reached only when the table has no such name, so a table may define its own "h" or "help".
      if (name == "h" || name == "help") {
        result.outcome = ParsedFlags::Outcome::kHelp;
        result.values.clear();
        result.rest.clear();
        return result;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    FlagValue v;
    v.def = def;
    if (def->kind == FlagKind::kBool) {
      // The next word is left alone, so in "-force false" the word "false" ends the options.
      if (!has_value) value = "true";
      if (!ParseBool(value, &v.on)) {
        return fail("invalid boolean value \"" + std::string(value) +
                    "\" for -" + std::string(name) + ": parse error");
      }
    } else {
      if (!has_value) {
        if (i + 1 >= args.size()) {
          return fail("flag needs an argument: -" + std::string(name));
        }
        // Takes the next word whatever it looks like, even with a leading dash, and moves i past
        // it.
        value = args[++i];
      }
      if (def->kind == FlagKind::kInt) {
        std::string why = ParseInt(value, &v.number);
        if (!why.empty()) {
          return fail("invalid value \"" + std::string(value) +
                      "\" for flag -" + std::string(name) + ": " + why);
        }
      }
    }
    v.text = value;
    result.values.push_back(std::move(v));
  }
  // Here i is at the first plain word, just past "--", or at the end, which leaves rest empty.
  result.rest.assign(args.begin() + i, args.end());
  return result;
}

std::string FlagsUsage(std::span<const FlagDef> defs) {
  std::string text;
  for (const FlagDef& def : defs) {
    text += "  -";
    text += def.name;
    // Booleans get no type word, as they take no separate value.
    if (def.kind == FlagKind::kInt) text += " int";
    if (def.kind == FlagKind::kString) text += " string";
    text += "\n    \t";
    text += def.help;
    if (!def.default_text.empty()) {
      text += " (default ";
      text += def.default_text;
      text += ")";
    }
    text += "\n";
  }
  return text;
}

}  // namespace app
