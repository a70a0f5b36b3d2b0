// Quoting of bytes in the C style, for one-line texts that must show any
// byte: double quotes around, \t \n \r \" \\ escaped (and ' when asked),
// and every other byte outside printable ASCII as a backslash and three octal
// digits.
//
// Thread safety: a pure function.
#ifndef UTIL_QUOTED_H_
#define UTIL_QUOTED_H_

#include <string_view>

namespace util {

// Appends the quoted form of bytes to out, which takes `out += char` and
// `out += std::string_view` (a std::string, or a sink that bounds what it
// keeps). With escape_apostrophe, ' is written as \'.
template <typename Out>
void AppendQuoted(std::string_view bytes, Out& out,
                  bool escape_apostrophe = false) {
  out += '"';
  for (unsigned char c : bytes) {
    switch (c) {
      case '\t':
        out += std::string_view("\\t");
        break;
      case '\n':
        out += std::string_view("\\n");
        break;
      case '\r':
        out += std::string_view("\\r");
        break;
      case '"':
        out += std::string_view("\\\"");
        break;
      case '\\':
        out += std::string_view("\\\\");
        break;
      case '\'':
        if (escape_apostrophe) {
          out += std::string_view("\\'");
        } else {
          out += '\'';
        }
        break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out += static_cast<char>(c);
        } else {
          out += '\\';
          out += static_cast<char>('0' + ((c >> 6) & 7));
          out += static_cast<char>('0' + ((c >> 3) & 7));
          out += static_cast<char>('0' + (c & 7));
        }
    }
  }
  out += '"';
}

}  // namespace util

#endif  // UTIL_QUOTED_H_
