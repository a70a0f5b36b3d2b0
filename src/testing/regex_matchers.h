// Regular-expression matchers that read the same on every platform.
// GoogleTest's own ContainsRegex/MatchesRegex use POSIX regular
// expressions where the platform has them and a much smaller syntax (no
// brackets, no braces) elsewhere, Windows among them; these use
// std::regex's ECMAScript syntax everywhere.
#ifndef TESTING_REGEX_MATCHERS_H_
#define TESTING_REGEX_MATCHERS_H_

#include <gmock/gmock.h>

#include <regex>
#include <string>

namespace testing_util {

// The whole string matches `pattern`.
MATCHER_P(FullyMatches, pattern, "matches /" + std::string(pattern) + "/") {
  return std::regex_match(std::string(arg), std::regex(pattern));
}

// Some part of the string matches `pattern`.
MATCHER_P(HasMatch, pattern, "has a match of /" + std::string(pattern) + "/") {
  return std::regex_search(std::string(arg), std::regex(pattern));
}

}  // namespace testing_util

#endif  // TESTING_REGEX_MATCHERS_H_
