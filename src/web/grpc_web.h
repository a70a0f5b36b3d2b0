// The gRPC-Web bridge: turns one HTTP request into a call on a GrpcService
// and writes the gRPC-Web response (message frames and one trailer frame),
// in the binary framing or the base64 text framing, whichever the request
// used.
//
// Frame: one flag byte (0 for a message, 0x80 for trailers), a four-byte
// big-endian length, then that many bytes.
//
// Thread safety: a GrpcWebBridge is immutable after construction; Serve may
// run on many connection threads at once.
#ifndef WEB_GRPC_WEB_H_
#define WEB_GRPC_WEB_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "web/grpc_service.h"
#include "web/http.h"

namespace web {

// Largest request message accepted (and so the largest frame payload).
inline constexpr size_t kMaxRequestMessageBytes = 4194304;
inline constexpr size_t kFrameHeaderBytes = 5;
// Largest request body read for each framing: one frame of the largest
// message, or its base64 text. A longer body is refused before it is read.
inline constexpr size_t kMaxBinaryBodyBytes =
    kMaxRequestMessageBytes + kFrameHeaderBytes;
inline constexpr size_t kMaxTextBodyBytes = (kMaxBinaryBodyBytes + 2) / 3 * 4;

enum class Framing { kBinary, kText };

// True when the request goes to the bridge: method exactly "POST" and the
// first Content-Type value begins with "application/grpc-web" (case
// sensitive).
bool IsGrpcWebRequest(const http::request_header<>& request);

// The framing a gRPC-Web request uses, from its Content-Type.
Framing FramingOf(const http::request_header<>& request);

// The body size limit for a gRPC-Web request of that framing.
size_t MaxBodyBytes(Framing framing);

// Percent-encodes a status message: bytes outside 0x20..0x7E and '%'.
std::string PercentEncode(std::string_view text);

// Appends one frame with the given flag byte and payload, which must be at
// most kMaxResponseMessageBytes (callers refuse larger ones first).
void AppendFrame(uint8_t flag, std::string_view payload, std::string* out);

// Appends the trailer frame carrying `status`.
void AppendTrailerFrame(const GrpcStatus& status, std::string* out);

// Extracts the request message from a request body: base64-decodes it in
// text framing, then checks that it holds exactly one uncompressed message
// frame of at most kMaxRequestMessageBytes. On failure returns the status to
// answer with (8 for an oversized message, 13 otherwise). `scratch` holds
// decoded text; the result may point into `body` or `scratch`.
tl::expected<std::string_view, GrpcStatus> DecodeRequestMessage(
    std::string_view body, Framing framing, std::string* scratch);

// Status 8 for a request whose body exceeds MaxBodyBytes(framing), refused
// before it is read. `declared` is the body size the request announced (its
// Content-Length), 0 when unknown (chunked); the message names the size of
// the message such a body holds.
GrpcStatus OversizedBodyStatus(Framing framing, uint64_t declared);

class GrpcWebBridge {
 public:
  explicit GrpcWebBridge(const GrpcService& service) : service_(service) {}

  // Serves one gRPC-Web request. `extra` holds header fields to put on the
  // response as they are. Handlers learn of a client that went away through
  // `ctx`. Before a server-streaming handler runs, the request's body is
  // freed (left empty), unknown fields of the decoded message are dropped,
  // and ctx.RequestBodyReleased() is called. The request's decoded forms
  // (the text framing's decoded bytes, the parsed message) are charged
  // through ctx.Charge before they are made, the message at an estimate from
  // its wire bytes that is settled to its size once parsed; a request whose
  // decoded forms cannot be charged is answered with status 8 and no handler
  // runs. The charges are given back before Serve returns.
  void Serve(HttpRequest& request, const http::fields& extra, CallContext& ctx,
             ResponseChannel& out) const;

  // Answers with `status` alone (no message), e.g. for a request refused
  // before its body was read.
  static void ServeStatus(const http::request_header<>& request,
                          const http::fields& extra, const GrpcStatus& status,
                          ResponseChannel& out);

 private:
  const GrpcService& service_;
};

}  // namespace web

#endif  // WEB_GRPC_WEB_H_
