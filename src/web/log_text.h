// Text that came with a request (its target, method, path parameters),
// made safe to write into a log line: it can neither start a line of its
// own, nor drive the terminal, nor make one request write megabytes.
//
// Thread safety: pure function.
#ifndef WEB_LOG_TEXT_H_
#define WEB_LOG_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace web {

// About how many bytes of one request-supplied value a log line keeps.
inline constexpr size_t kMaxLoggedValueBytes = 256;

// `text` with every control character (C0, DEL and the C1 range
// U+0080..U+009F) and every byte that is not part of valid UTF-8 written
// as "\xNN", and a backslash as "\\", so the result is one line that reads
// back unambiguously. Once the result reaches `max_bytes`, the rest is left
// out and "...(+N bytes)" says how many input bytes were dropped; a
// character or an escape is never split.
std::string LogText(std::string_view text,
                    size_t max_bytes = kMaxLoggedValueBytes);

}  // namespace web

#endif  // WEB_LOG_TEXT_H_
