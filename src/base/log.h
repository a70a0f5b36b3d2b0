// The process-wide levelled logger.
//
// Lines go to standard output in one fixed format (see FormatLine). Entries
// below the configured level are dropped. Every line is formatted first and
// written whole in one system write, with no lock shared between threads,
// so lines from different threads never interleave.
//
// Thread safety: all functions may be called from any thread.
#ifndef BASE_LOG_H_
#define BASE_LOG_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace base::log {

enum class Level { kDebug = 0, kInfo, kWarn, kError, kFatal };

struct Field {
  std::string name;
  std::string value;
};

// Sets the lowest level that is written (default: info).
void SetLevel(Level level);
bool Enabled(Level level);

// Replaces where finished lines go (default: standard output, written
// unbuffered). Lines go to the function one at a time, under the logger's
// lock. Tests use this to capture lines. An empty function restores
// the default.
void SetSinkForTesting(std::function<void(std::string_view line)> sink);

// One log line, with its line feed: ESC "[" colour "m", the level name
// right-aligned in 6 columns, ESC "[0m", "[" seconds (at least 4 digits) "]",
// a blank, the message left-aligned in 25 columns, then each field in order
// of name as a blank, the coloured name, "=" and the value.
std::string FormatLine(Level level, int64_t seconds, std::string_view message,
                       std::vector<Field> fields);

// A bounded, printable form of bytes a program or a peer printed, for a
// message or a field: one line of never more than about 700 bytes, with no
// control character other than tab and no invalid UTF-8. Line feeds are
// written as \n. Text of at most kExcerptWholeLimit bytes comes back whole;
// anything else (longer, or not text) comes back as the rendering of its
// first kExcerptBytes bytes, in which every byte that is not part of a
// printable character is written as \xNN, followed by " ... (N bytes)" with
// the size of the whole.
inline constexpr size_t kExcerptWholeLimit = 512;
inline constexpr size_t kExcerptBytes = 160;
std::string Excerpt(std::string_view bytes);

// Writes a diagnostic line to standard output as it is, with a line feed
// added when it does not end with one, in one write (never interleaved with
// other lines), whatever the level and sink. These lines are for people
// reading the output: they carry no protocol meaning, no program reads them,
// and their wording may change. Every free-form trace line outside the
// levelled format goes through here.
void PrintDiagnostic(std::string_view line);

// Whole seconds since the process started.
int64_t SecondsSinceStart();

void Log(Level level, std::string_view message, std::vector<Field> fields = {});

inline void Debug(std::string_view m, std::vector<Field> f = {}) {
  Log(Level::kDebug, m, std::move(f));
}
inline void Info(std::string_view m, std::vector<Field> f = {}) {
  Log(Level::kInfo, m, std::move(f));
}
inline void Warn(std::string_view m, std::vector<Field> f = {}) {
  Log(Level::kWarn, m, std::move(f));
}
inline void Error(std::string_view m, std::vector<Field> f = {}) {
  Log(Level::kError, m, std::move(f));
}
// Writes the line; ending the process is the caller's business.
inline void Fatal(std::string_view m, std::vector<Field> f = {}) {
  Log(Level::kFatal, m, std::move(f));
}

}  // namespace base::log

#endif  // BASE_LOG_H_
