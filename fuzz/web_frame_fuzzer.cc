// Request-body decoding of the gRPC-Web bridge: base64 text framing and the
// message frame. The first input byte picks the framing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "web/base64.h"
#include "web/grpc_web.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto framing =
      (data[0] & 1) ? web::Framing::kText : web::Framing::kBinary;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1,
                              size - 1);
  std::string scratch;
  auto message = web::DecodeRequestMessage(body, framing, &scratch);
  if (message) {
    // A decoded message always lies inside the decoded body and respects
    // the size limit.
    const std::string_view whole =
        framing == web::Framing::kText ? std::string_view(scratch) : body;
    if (message->size() > web::kMaxRequestMessageBytes) std::abort();
    if (message->data() < whole.data() ||
        message->data() + message->size() > whole.data() + whole.size()) {
      std::abort();
    }
    // Re-framing the message gives back the body.
    std::string framed;
    web::AppendFrame(0, *message, &framed);
    if (framed != whole) std::abort();
  } else if (message.error().code != web::GrpcCode::kInternal &&
             message.error().code != web::GrpcCode::kResourceExhausted) {
    std::abort();
  }
  // Base64 round trip of arbitrary bytes.
  auto decoded = web::Base64Decode(web::Base64Encode(body));
  if (!decoded || *decoded != body) std::abort();
  return 0;
}
