// The compact one-line text form of a message, used by the command handlers'
// request dumps on standard output.
//
// Each set field is written as its schema name, ":" and its value, followed by
// one blank; a repeated field once per element; a nested message as
// "name:<", its fields, ">" and one blank. Enums print by name, bools as
// true/false, strings in double quotes with \t \n \r \" \\ escaped and every
// other byte outside printable ASCII as a backslash and three octal digits.
// Fields at their zero value (implicit presence) and unknown fields are not
// written. Example: an IdsRequest with ids 3 and 4 is "ids:3 ids:4 ".
#ifndef RPC_TEXT_FORMAT_H_
#define RPC_TEXT_FORMAT_H_

#include <google/protobuf/message.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace rpc {

std::string CompactText(const google::protobuf::Message& message);

// The most of a message's compact text a request line holds.
inline constexpr size_t kRequestLineTextBytes = 4096;

// `word`, one blank, the compact text of `message` and a line feed: the line a
// command handler prints for its request. A text longer than
// `max_text_bytes` is cut there and followed by "... (N more bytes)", N
// counting what was left out; the text left out is never built.
std::string RequestLine(std::string_view word,
                        const google::protobuf::Message& message,
                        size_t max_text_bytes = kRequestLineTextBytes);

// Writes RequestLine(word, message) to standard output in one piece.
void PrintRequest(std::string_view word,
                  const google::protobuf::Message& message);

}  // namespace rpc

#endif  // RPC_TEXT_FORMAT_H_
