// MakeUtf8Valid: turns any byte string into valid UTF-8 for RPC messages.
//
// Thread safety: a pure function.
#ifndef UTIL_UTF8_H_
#define UTIL_UTF8_H_

#include <string>
#include <string_view>

namespace util {

// Walks s from the start: every byte that does not begin a valid UTF-8
// sequence (a stray or truncated byte, an overlong form, a surrogate, a value
// above U+10FFFF) becomes one "?"; U+FFFD itself becomes one "?"; every other
// character is kept unchanged.
std::string MakeUtf8Valid(std::string_view s);

}  // namespace util

#endif  // UTIL_UTF8_H_
