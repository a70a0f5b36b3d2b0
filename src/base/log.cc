#include "base/log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>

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

}  // namespace

void SetLevel(Level level) { g_level.store(static_cast<int>(level)); }

bool Enabled(Level level) { return static_cast<int>(level) >= g_level.load(); }

void SetSinkForTesting(std::function<void(std::string_view)> sink) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  Sink() = std::move(sink);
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
  std::lock_guard<std::mutex> lock(SinkMutex());
  if (Sink()) {
    Sink()(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace base::log
