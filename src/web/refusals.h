// Every answer the listener gives instead of serving a request, made one
// way: a status, a short plain-text body, what a gRPC-Web caller gets
// instead (where the head is known to be one), and the error text of the
// request-log line. The connection closes after each of them.
//
// A refusal is sent in one of two forms. Before a request's head is known
// (it could not be read, came too slowly, or the connection got no place)
// the whole answer is bytes that the I/O thread writes (RefusalBytes).
// Once the head is known it goes through the connection's response channel
// like any answer (SendRefusal). Both forms make the same message
// (RefusalResponse).
//
// Thread safety: every function may run on many threads at once.
#ifndef WEB_REFUSALS_H_
#define WEB_REFUSALS_H_

#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "web/grpc_service.h"
#include "web/grpc_web.h"
#include "web/http.h"
#include "web/router.h"

namespace web {

struct Refusal {
  http::status status;
  // The status line's phrase when it is not the library's own.
  std::string_view reason;
  std::string body;  // text/plain; charset=utf-8
  // What a gRPC-Web request gets instead; none when it gets the HTTP answer
  // too.
  std::optional<GrpcStatus> grpc;
  // The request-log line's error text.
  std::string log_error;
};

// 503: every place is taken and none could be made.
Refusal TooManyConnections();
// 503 (gRPC status 8): the request memory budget cannot hold the request.
Refusal BudgetExhausted();
// 403: the Host (or the target's authority) names no loopback host. Sent
// as HTTP to every kind of request.
Refusal NotLoopbackHost();
// 400: a head (or body framing) the parser or the field rules reject.
Refusal BadRequest();
// 408: the head did not arrive within its deadline.
Refusal HeadTimeout();
// 413 (gRPC status 8): the body is over `limit` bytes. `declared` is the
// announced Content-Length, 0 when none.
Refusal BodyTooLarge(Framing framing, uint64_t declared, size_t limit);
// 408 (gRPC status 4): the body did not arrive within `timeout`.
Refusal BodyTimeout(std::chrono::milliseconds timeout);

// The refusal for a head (or body framing) that could not be read: 503
// when the budget refused it (`budget_refused`), 431 for a head over its
// limits, 400 for one the parser rejects. None when there is no one to
// answer (the client left, the socket failed).
std::optional<Refusal> UnreadableRefusal(const boost::system::error_code& e,
                                         bool budget_refused);

// The refusal as a response to a request of HTTP `version`, before the
// channel (or RefusalBytes) adds its common fields.
HttpResponse RefusalResponse(const Refusal& refusal, unsigned version);

// The whole HTTP/1.1 answer, "Connection: close" included, as bytes.
std::string RefusalBytes(const Refusal& refusal);

// Sends the refusal to the request whose head is `head`: the gRPC status
// through the bridge (with CorsFields) when it has one and the request is
// gRPC-Web, else the HTTP answer through the router, with its log line.
void SendRefusal(const Refusal& refusal, const http::request_header<>& head,
                 std::string_view client, const Router& router,
                 ResponseChannel& out);

}  // namespace web

#endif  // WEB_REFUSALS_H_
