#include "web/http_date.h"

#include <cctype>
#include <cstdint>
#include <cstdio>

namespace web {
namespace {

constexpr const char* kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                 "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar; a day
// or month out of range counts on into the next ones, as timegm does.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y += (m - 1) / 12;
  m = (m - 1) % 12 + 1;
  if (m <= 0) {
    m += 12;
    --y;
  }
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};

Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

// Reads the fields of one date form from text as strptime would in the C
// locale: names in any letter case, whole or cut to three letters; numbers of
// one or two digits (%Y up to four); a blank in the form matches any run of
// blanks. Supports %a %A %b %d %e %y %Y %H %M %S.
struct DateFields {
  int64_t year = -1;
  int month = -1, day = -1, hour = -1, minute = -1, second = -1;
};

bool ReadName(std::string_view& in, const char* const* names, int count,
              int* index) {
  for (int i = 0; i < count; ++i) {
    const std::string_view full(names[i]);
    for (size_t len : {full.size(), size_t{3}}) {
      if (in.size() < len) continue;
      bool same = true;
      for (size_t k = 0; k < len && same; ++k) {
        same = std::tolower(static_cast<unsigned char>(in[k])) ==
               std::tolower(static_cast<unsigned char>(full[k]));
      }
      if (same) {
        in.remove_prefix(len);
        *index = i;
        return true;
      }
    }
  }
  return false;
}

bool ReadNumber(std::string_view& in, size_t maxDigits, int64_t lo, int64_t hi,
                int64_t* out) {
  while (!in.empty() && in.front() == ' ') in.remove_prefix(1);
  size_t n = 0;
  int64_t v = 0;
  while (n < maxDigits && n < in.size() && in[n] >= '0' && in[n] <= '9') {
    v = v * 10 + (in[n] - '0');
    ++n;
  }
  if (n == 0 || v < lo || v > hi) return false;
  in.remove_prefix(n);
  *out = v;
  return true;
}

bool ParseDate(std::string_view in, std::string_view form, DateFields* f) {
  int64_t v = 0;
  int index = 0;
  for (size_t i = 0; i < form.size(); ++i) {
    const char c = form[i];
    if (c == ' ') {
      while (!in.empty() && std::isspace(static_cast<unsigned char>(in[0]))) {
        in.remove_prefix(1);
      }
      continue;
    }
    if (c != '%') {
      if (in.empty() || in.front() != c) return false;
      in.remove_prefix(1);
      continue;
    }
    switch (form[++i]) {
      case 'a':
      case 'A':
        if (!ReadName(in, kDays, 7, &index)) return false;
        break;
      case 'b':
        if (!ReadName(in, kMonths, 12, &index)) return false;
        f->month = index + 1;
        break;
      case 'd':
      case 'e':
        if (!ReadNumber(in, 2, 1, 31, &v)) return false;
        f->day = static_cast<int>(v);
        break;
      case 'y':
        if (!ReadNumber(in, 2, 0, 99, &v)) return false;
        f->year = v < 69 ? 2000 + v : 1900 + v;
        break;
      case 'Y':
        if (!ReadNumber(in, 4, 0, 9999, &v)) return false;
        f->year = v;
        break;
      case 'H':
        if (!ReadNumber(in, 2, 0, 23, &v)) return false;
        f->hour = static_cast<int>(v);
        break;
      case 'M':
        if (!ReadNumber(in, 2, 0, 59, &v)) return false;
        f->minute = static_cast<int>(v);
        break;
      case 'S':
        if (!ReadNumber(in, 2, 0, 60, &v)) return false;
        f->second = static_cast<int>(v);
        break;
      default:
        return false;
    }
  }
  return in.empty();
}

}  // namespace

std::string FormatHttpDate(std::time_t t) {
  const int64_t secs = static_cast<int64_t>(t);
  int64_t days = secs / 86400;
  int64_t rest = secs % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  const Civil c = CivilFromDays(days);
  const int weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970: Thu
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.3s, %02d %.3s %04lld %02d:%02d:%02d GMT",
                kDays[weekday], c.day, kMonths[c.month - 1],
                static_cast<long long>(c.year), static_cast<int>(rest / 3600),
                static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
  return buf;
}

std::optional<std::time_t> ParseHttpDate(std::string_view text) {
  static constexpr std::string_view kForms[] = {
      "%a, %d %b %Y %H:%M:%S GMT",  // IMF-fixdate
      "%A, %d-%b-%y %H:%M:%S GMT",  // obsolete RFC 850 form
      "%a %b %e %H:%M:%S %Y",       // asctime
  };
  for (std::string_view form : kForms) {
    DateFields f;
    if (!ParseDate(text, form, &f)) continue;
    const int64_t days = DaysFromCivil(f.year, f.month, f.day);
    return static_cast<std::time_t>(days * 86400 + f.hour * 3600 +
                                    f.minute * 60 + f.second);
  }
  return std::nullopt;
}

const std::string& HttpDateNow() {
  thread_local std::time_t formatted_at = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != formatted_at) {
    text = FormatHttpDate(now);
    formatted_at = now;
  }
  return text;
}

}  // namespace web
