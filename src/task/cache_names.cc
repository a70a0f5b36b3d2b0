#include "task/cache_names.h"

#include <chrono>
#include <random>

namespace task {
namespace {

constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuv";

// value in `width` base-32 digits, most significant first.
void AppendBase32(std::string* out, uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out->push_back(kDigits[(value >> (5 * i)) & 31]);
  }
}

bool IsDigit32(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'v');
}

bool AllDigits32(std::string_view s) {
  for (char c : s) {
    if (!IsDigit32(c)) return false;
  }
  return true;
}

// "<run>-<n>" followed by suffix.
bool IsNumberedName(std::string_view name, std::string_view suffix) {
  if (name.size() != kKeptNameLength + suffix.size()) return false;
  if (!name.ends_with(suffix)) return false;
  return IsRunId(name.substr(0, kRunIdLength)) && name[kRunIdLength] == '-' &&
         AllDigits32(name.substr(kRunIdLength + 1, 7));
}

std::string Numbered(std::string_view run, uint64_t n,
                     std::string_view suffix) {
  std::string name(run);
  name += '-';
  AppendBase32(&name, n, 7);
  name += suffix;
  return name;
}

}  // namespace

std::string RunIdFor(int64_t seconds, uint64_t random) {
  std::string id;
  AppendBase32(&id, static_cast<uint64_t>(seconds), 7);
  AppendBase32(&id, random, 9);
  return id;
}

std::string NewRunId() {
  std::random_device device;
  uint64_t random = (uint64_t{device()} << 32) ^ device();
  int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  return RunIdFor(seconds, random);
}

std::string KeptName(std::string_view run, uint64_t n) {
  return Numbered(run, n, "");
}

std::string IndexName(std::string_view run, uint64_t n) {
  return Numbered(run, n, ".index");
}

std::string ThumbnailName(std::string_view run, uint64_t n) {
  return Numbered(run, n, ".png");
}

std::string RunMarkerName(std::string_view run) {
  return std::string(run) + ".run";
}

std::string NewRunMarkerName(std::string_view run) {
  return std::string(run) + ".run-new";
}

bool IsRunId(std::string_view text) {
  return text.size() == kRunIdLength && AllDigits32(text);
}

bool IsKeptName(std::string_view name) { return IsNumberedName(name, ""); }

bool IsIndexName(std::string_view name) {
  return IsNumberedName(name, ".index");
}

std::string_view RunOfThumbnail(std::string_view name) {
  if (!IsNumberedName(name, ".png")) return {};
  return name.substr(0, kRunIdLength);
}

std::string_view RunOfMarker(std::string_view name) {
  if (name.size() != kRunIdLength + 4 || !name.ends_with(".run")) return {};
  if (!IsRunId(name.substr(0, kRunIdLength))) return {};
  return name.substr(0, kRunIdLength);
}

}  // namespace task
