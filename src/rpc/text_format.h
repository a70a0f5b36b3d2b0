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

#include <string>
#include <string_view>

namespace rpc {

std::string CompactText(const google::protobuf::Message& message);

// `word`, one blank, the compact text of `message` and a line feed: the line a
// command handler prints for its request.
std::string RequestLine(std::string_view word,
                        const google::protobuf::Message& message);

// Writes RequestLine(word, message) to standard output in one piece.
void PrintRequest(std::string_view word,
                  const google::protobuf::Message& message);

}  // namespace rpc

#endif  // RPC_TEXT_FORMAT_H_
