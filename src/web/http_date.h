// HTTP dates: the fixed form every answer's Date and Last-Modified use, and
// the three forms a request's date fields may take.
//
// Thread safety: every function may run on many threads at once.
#ifndef WEB_HTTP_DATE_H_
#define WEB_HTTP_DATE_H_

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace web {

// A time as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string FormatHttpDate(std::time_t t);
// Parses the three date forms HTTP allows; nullopt when it is none of them.
std::optional<std::time_t> ParseHttpDate(std::string_view text);

// The Date field's value for now, formatted at most once a second per
// thread.
const std::string& HttpDateNow();

}  // namespace web

#endif  // WEB_HTTP_DATE_H_
