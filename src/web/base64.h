// Standard base64 (RFC 4648 alphabet "+/", "=" padding), as the gRPC-Web
// text framing uses it.
//
// Thread safety: pure functions.
#ifndef WEB_BASE64_H_
#define WEB_BASE64_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace web {

// Appends the padded encoding of `data` to `out`.
void Base64Append(std::string_view data, std::string* out);
std::string Base64Encode(std::string_view data);

// Decodes padded base64. Several padded blocks may follow each other (a
// sender that encodes each frame separately produces that). Fails on a
// character outside the alphabet, misplaced padding or a length that is not a
// multiple of four, naming the offending input position.
base::Result<std::string> Base64Decode(std::string_view text);

}  // namespace web

#endif  // WEB_BASE64_H_
