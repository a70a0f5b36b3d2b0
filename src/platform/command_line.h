// The one command line a Windows program receives in place of an argument
// list. A Windows program gets a single string and splits it itself (the C
// runtime before main, or CommandLineToArgvW); these functions build the
// string that those parsers split back into exactly the given arguments.
// No shell is involved: "%PATH%", "^", "&", "|", "<" and ">" mean nothing
// to the parsers and pass unquoted.
//
// The rules undone (the C runtime's since 2008, and CommandLineToArgvW's):
// arguments are separated by spaces and tabs; a double quote starts or ends
// a quoted stretch, in which spaces and tabs are kept; 2n backslashes
// before a double quote give n backslashes and the quote is a delimiter,
// 2n+1 give n backslashes and a literal quote; backslashes elsewhere are
// literal. The program name (the first argument) is read differently: up
// to the next double quote if it starts with one, with no escapes.
//
// Text is handled in UTF-8: the characters that matter are ASCII, so
// converting the finished line to UTF-16 gives the same result as quoting
// in UTF-16.
//
// Thread safety: pure functions.
#ifndef PLATFORM_COMMAND_LINE_H_
#define PLATFORM_COMMAND_LINE_H_

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Appends `arg` to `line`, quoted only when it must be: an empty argument,
// or one holding a space, tab, line break, vertical tab or double quote.
void AppendQuotedArgument(std::string_view arg, std::string& line);

// "<program>" followed by each argument quoted, separated by single spaces.
// The program is always put in double quotes, which suits every path: a
// Windows file name cannot hold a double quote.
std::string BuildCommandLine(std::string_view program,
                             const std::vector<std::string>& args);

}  // namespace platform

#endif  // PLATFORM_COMMAND_LINE_H_
