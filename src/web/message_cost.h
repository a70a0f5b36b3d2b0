// The memory a request message takes once parsed, told from its wire bytes
// before they are parsed, so that a message whose parsed form would not fit
// the request memory budget is refused before the parse allocates it. A
// few megabytes on the wire can parse into many times that: 1.4 million
// one-byte strings, or 4 million one-byte varints of a repeated 64-bit
// field, take over 60 bytes and 8 to 24 bytes an element.
//
// The estimate walks the wire form once, with the message's descriptor,
// and counts each element at what the protobuf runtime allocates for it: a
// string's object and bytes, a nested message's object, an element of a
// repeated field with the slack of a growing array (its capacity doubles,
// and while it grows the old array and the new one both exist), an unknown
// field's record and bytes. Every allocation is counted with a heap
// block's overhead. So the estimate is above the parsed message's
// SpaceUsedLong(), and near the most the parse holds at once. A walk that
// meets a malformed element stops there: the parse stops there too.
//
// Thread safety: pure function.
#ifndef WEB_MESSAGE_COST_H_
#define WEB_MESSAGE_COST_H_

#include <google/protobuf/message.h>

#include <cstddef>
#include <string_view>

namespace web {

// Bytes that parsing `wire` into a new instance of `prototype`'s type
// would hold at most, the message object itself included.
size_t EstimateParsedBytes(const google::protobuf::Message& prototype,
                           std::string_view wire);
// The same, given what an empty instance of it takes (its SpaceUsedLong()),
// which a caller that estimates often asks once.
size_t EstimateParsedBytes(const google::protobuf::Message& prototype,
                           size_t object_bytes, std::string_view wire);

}  // namespace web

#endif  // WEB_MESSAGE_COST_H_
