#include "util/utf8.h"

#include <gtest/gtest.h>

namespace util {
namespace {

TEST(MakeUtf8ValidTest, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80"},
      {"\x61\xFF\x62", "a?b"},  // stray byte
      {"\xE4\xB8", "??"},       // truncated three-byte form
      {"\xE4\xB8\x61", "??a"},  // truncated, then text
      {"\xEF\xBF\xBD", "?"},    // U+FFFD itself
      {"x\xEF\xBF\xBDy", "x?y"},
      {"\xC0\x80", "??"},                // overlong NUL
      {"\xE0\x80\xAF", "???"},           // overlong "/"
      {"\xED\xA0\x80", "???"},           // surrogate U+D800
      {"\xF4\x90\x80\x80", "????"},      // above U+10FFFF
      {"\xF5\x80", "??"},                // no such lead byte
      {"\x80\xBF", "??"},                // lone continuation bytes
      {"\xED\x9F\xBF", "\xED\x9F\xBF"},  // U+D7FF, just below surrogates
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MakeUtf8Valid(c.in), c.want)
        << "input of " << c.in.size() << " bytes: " << c.in;
  }
}

}  // namespace
}  // namespace util
