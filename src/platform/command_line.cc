#include "platform/command_line.h"

namespace platform {

void AppendQuotedArgument(std::string_view arg, std::string& line) {
  if (!arg.empty() &&
      arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    line.append(arg);
    return;
  }
  line += '"';
  size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Each backslash before the quote doubled, one more to make the quote
      // literal.
      line.append(2 * backslashes + 1, '\\');
    } else {
      line.append(backslashes, '\\');
    }
    backslashes = 0;
    line += c;
  }
  // Doubled: they stand before the closing quote.
  line.append(2 * backslashes, '\\');
  line += '"';
}

std::string BuildCommandLine(std::string_view program,
                             const std::vector<std::string>& args) {
  std::string line = "\"";
  line.append(program);
  line += '"';
  for (const std::string& arg : args) {
    line += ' ';
    AppendQuotedArgument(arg, line);
  }
  return line;
}

}  // namespace platform
