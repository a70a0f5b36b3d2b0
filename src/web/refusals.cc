/*
 * Builds refusals as plain values and turns them into answers in two ways. The factory functions
 * fill in status, body, optional gRPC status and log text, and UnreadableRefusal picks one of them
 * from a read error. RefusalResponse makes the HTTP message both ways share: RefusalBytes
 * completes and serializes it into a string, while SendRefusal passes it to the router, unless the
 * gRPC status goes out through the bridge instead.
 */
#include "web/refusals.h"

#include <boost/beast/core/error.hpp>
#include <utility>

#include "web/blocking_channel.h"
#include "web/dispatch.h"

namespace web {
namespace {

using error_code = boost::system::error_code;

// One text serves as HTTP body, gRPC message and log line, so the three cannot drift apart.
constexpr char kBudgetExhaustedText[] =
    "server busy: request memory budget exhausted";

// The enum member is arbitrary: codes made from http::error share one category object, which is
// what UnreadableRefusal compares with.
const boost::system::error_category& HttpErrors() {
  return http::make_error_code(http::error::bad_target).category();
}

// Leaves the reason empty, which keeps the library's phrase, and sets neither a gRPC status nor a
// log text.
Refusal Plain(http::status status, std::string body) {
  return {status, {}, std::move(body), std::nullopt, {}};
}

// Collects what a serializer writes.
struct StringWriter {
  // Referenced, not owned: the string must outlive the writer.
  std::string& out;

  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers, error_code& ec) {
    ec = {};
    size_t n = 0;
    // One call may bring several buffers, such as header pieces and body. They are appended in
    // order, and the full sum is returned so that the serializer counts them all as written.
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const boost::asio::const_buffer b = *it;
      out.append(static_cast<const char*>(b.data()), b.size());
      n += b.size();
    }
    return n;
  }
  // The throwing form the stream concept asks for; never called here.
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers) {
    error_code ec;
    return write_some(buffers, ec);
  }
};

}  // namespace

Refusal TooManyConnections() {
  return Plain(http::status::service_unavailable,
               "server busy: too many connections");
}

Refusal BudgetExhausted() {
  return {http::status::service_unavailable,
          {},
          kBudgetExhaustedText,
          GrpcStatus{GrpcCode::kResourceExhausted, kBudgetExhaustedText},
          kBudgetExhaustedText};
}

Refusal NotLoopbackHost() {
  return {http::status::forbidden,
          {},
          "403 Forbidden: not a loopback host name",
          std::nullopt,
          "host not allowed"};
}

Refusal BadRequest() {
  return Plain(http::status::bad_request, "400 Bad Request");
}

Refusal HeadTimeout() {
  return Plain(http::status::request_timeout,
               "408 Request Timeout: request head not received in time");
}

// The limit goes only into the log text, while the gRPC status depends on the framing and the
// announced length.
Refusal BodyTooLarge(Framing framing, uint64_t declared, size_t limit) {
  return {http::status::payload_too_large, "Request Entity Too Large",
          "413 Request Entity Too Large",
          OversizedBodyStatus(framing, declared),
          "request body over " + std::to_string(limit) + " bytes"};
}

Refusal BodyTimeout(std::chrono::milliseconds timeout) {
  std::string text = "request body not received within " +
                     std::to_string(timeout.count()) + " ms";
  return {http::status::request_timeout,
          {},
          "408 Request Timeout",
          GrpcStatus{GrpcCode::kDeadlineExceeded, text},
          text};
}

std::optional<Refusal> UnreadableRefusal(const error_code& e,
                                         bool budget_refused) {
  // Checked first: a refused charge surfaces as buffer_overflow, an HTTP-category error that would
  // otherwise end as a 400 below.
  if (budget_refused) return BudgetExhausted();
  if (e == http::error::header_limit) {
    return Plain(http::status::request_header_fields_too_large,
                 "431 Request Header Fields Too Large");
  }
  // The two excluded codes share the category of syntax errors but mean that the peer stopped
  // sending. Socket errors have other categories and fall through.
  if (e.category() == HttpErrors() && e != http::error::end_of_stream &&
      e != http::error::partial_message) {
    return BadRequest();
  }
  return std::nullopt;
}

HttpResponse RefusalResponse(const Refusal& refusal, unsigned version) {
  HttpResponse response{refusal.status, version};
  if (!refusal.reason.empty()) response.reason(refusal.reason);
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = refusal.body;
  return response;
}

std::string RefusalBytes(const Refusal& refusal) {
  HttpResponse response = RefusalResponse(refusal, 11);
  // Must run before the write, since the fields it adds have to be in the header when it is
  // serialized.
  FinishResponse(response, 11, /*keep_alive=*/false);
  std::string bytes;
  StringWriter writer{bytes};
  http::response_serializer<ResponseBody> serializer(response);
  boost::beast::error_code ec;
  http::write(writer, serializer, ec);
  return bytes;
}

void SendRefusal(const Refusal& refusal, const http::request_header<>& head,
                 std::string_view client, const Router& router,
                 ResponseChannel& out) {
  // Both conditions matter: NotLoopbackHost has no gRPC status, so even a gRPC-Web request gets
  // its HTTP answer.
  if (refusal.grpc && IsGrpcWebRequest(head)) {
    GrpcWebBridge::ServeStatus(head, CorsFields(), *refusal.grpc, out);
    return;
  }
  HttpResponse response = RefusalResponse(refusal, head.version());
  router.Reply(head, client, response, {refusal.log_error}, out);
}

}  // namespace web
