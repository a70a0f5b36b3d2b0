#include "base/log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "platform/diagnostics.h"

namespace base::log {
namespace {

const auto kStart = std::chrono::steady_clock::now();

std::atomic<int> g_level{static_cast<int>(Level::kInfo)};

std::mutex& SinkMutex() {
  static std::mutex mu;
  return mu;
}
// Guarded by SinkMutex().
std::function<void(std::string_view)>& Sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}
// Whether Sink() is set, so that the lines of a service, which has none,
// take no lock. Changed only under SinkMutex().
std::atomic<bool> g_sink_set{false};

struct LevelStyle {
  const char* name;
  int colour;
};

LevelStyle StyleOf(Level level) {
  switch (level) {
    case Level::kDebug:
      return {"DEBUG", 37};
    case Level::kInfo:
      return {"INFO", 34};
    case Level::kWarn:
      return {"WARN", 33};
    case Level::kError:
      return {"ERROR", 31};
    case Level::kFatal:
      return {"FATAL", 31};
  }
  return {"INFO", 34};
}

// The length of the printable character at the start of s, or 0 when its
// first byte is not one: a control character, a stray or truncated byte, an
// overlong form, a surrogate, a value above U+10FFFF or a C1 control.
size_t PrintableLength(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) {
    return (c >= 0x20 && c != 0x7f) || c == '\t' ? 1 : 0;
  }
  size_t n;
  uint32_t cp;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2, cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3, cp = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3f);
  }
  const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff) ||
      cp < 0xa0) {
    return 0;
  }
  return n;
}

}  // namespace

std::string Excerpt(std::string_view bytes) {
  // Writes s printably; answers whether every byte was text (line feeds
  // included, written as \n so that an entry stays one line).
  auto render = [](std::string_view s, std::string& out) {
    bool text = true;
    for (size_t i = 0; i < s.size();) {
      const size_t n = PrintableLength(s.substr(i));
      if (n > 0) {
        out.append(s.substr(i, n));
        i += n;
        continue;
      }
      const unsigned char c = static_cast<unsigned char>(s[i++]);
      if (c == '\n') {
        out += "\\n";
        continue;
      }
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
      text = false;
    }
    return text;
  };
  std::string out;
  if (bytes.size() <= kExcerptWholeLimit && render(bytes, out)) return out;
  out.clear();
  render(bytes.substr(0, kExcerptBytes), out);
  out += " ... (" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

void SetLevel(Level level) { g_level.store(static_cast<int>(level)); }

bool Enabled(Level level) { return static_cast<int>(level) >= g_level.load(); }

void SetSinkForTesting(std::function<void(std::string_view)> sink) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  Sink() = std::move(sink);
  g_sink_set.store(static_cast<bool>(Sink()), std::memory_order_release);
}

int64_t SecondsSinceStart() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now() - kStart)
      .count();
}

std::string FormatLine(Level level, int64_t seconds, std::string_view message,
                       std::vector<Field> fields) {
  const LevelStyle style = StyleOf(level);
  char head[96];
  std::snprintf(head, sizeof head, "\x1b[%dm%6s\x1b[0m[%04lld] ", style.colour,
                style.name, static_cast<long long>(seconds));
  std::string line = head;
  line.append(message);
  if (message.size() < 25) line.append(25 - message.size(), ' ');
  std::stable_sort(fields.begin(), fields.end(),
                   [](const Field& a, const Field& b) { return a.name < b.name; });
  const std::string colour_on = "\x1b[" + std::to_string(style.colour) + "m";
  for (const Field& f : fields) {
    line += ' ';
    line += colour_on;
    line += f.name;
    line += "\x1b[0m=";
    line += f.value;
  }
  line += '\n';
  return line;
}

void Log(Level level, std::string_view message, std::vector<Field> fields) {
  if (!Enabled(level)) return;
  const std::string line =
      FormatLine(level, SecondsSinceStart(), message, std::move(fields));
  if (g_sink_set.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(SinkMutex());
    if (Sink()) {
      Sink()(line);
      return;
    }
  }
  platform::WriteToStandardOutput(line);
}

void PrintDiagnostic(std::string_view line) {
  if (!line.empty() && line.back() == '\n') {
    platform::WriteToStandardOutput(line);
    return;
  }
  std::string whole(line);
  whole += '\n';
  platform::WriteToStandardOutput(whole);
}

}  // namespace base::log
