// The bounds the listener keeps on connections: how many, how long each
// may take to send a request, and how much memory a request may hold.
// None of them changes an answer a well-behaved client gets: what the
// service writes (a stream's messages, a large file) is bounded only by a
// client that stops reading it.
//
// Thread safety: plain values.
#ifndef WEB_SERVER_LIMITS_H_
#define WEB_SERVER_LIMITS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace web {

// Largest request head in bytes, counted from the request line to the empty
// line that ends the head, every CRLF included; a longer one is answered
// 431. The front-end's heads are under 2 KiB.
inline constexpr size_t kMaxHeaderBytes = 32 << 10;
// Most header fields in one request head (431 beyond).
inline constexpr size_t kMaxHeaderFields = 100;
// Largest request body for the router: its routes take none.
inline constexpr size_t kMaxRouterBodyBytes = 4 << 10;
// Memory that all connections together may hold for requests they are
// still reading or serving (their bodies, and the messages and working
// copies decoded from them), beyond each one's allowance (see
// memory_budget.h). A request that would exceed it is refused (503, or
// gRPC status 8) and its connection closed.
inline constexpr size_t kRequestMemoryBudget = 64 << 20;
// What one connection may hold without asking the budget: a small read
// buffer, a request head and a small body. The front-end's usual requests
// stay within it.
inline constexpr size_t kConnectionAllowance = 8 << 10;

// Descriptors kept out of the connections' reach: codec runs (pipes and
// files), files being served, the thumbnail library, logs.
inline constexpr int64_t kReservedDescriptors = 256;
// The most connections served at once, whatever the descriptor limit.
inline constexpr size_t kMaxConnections = 8192;

struct ServerLimits {
  // Connections served at once (see ConnectionsForDescriptorLimit). At the
  // limit a new connection takes the place of a connection that is not
  // making progress (connection.h); when none may give way it is answered
  // 503 and closed. Server streams hold at most StreamPlaces() of them.
  size_t max_connections = 1024;
  // A kept-alive (or new) connection that sends nothing for this long is
  // closed without an answer.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  // From a request head's first byte to its end; answered 408.
  std::chrono::milliseconds head_timeout{std::chrono::seconds(10)};
  // From the end of a head to the end of its body; answered 408 (or gRPC
  // status 4).
  std::chrono::milliseconds body_timeout{std::chrono::seconds(30)};
  // After an answer: how long a serving thread keeps waiting for the
  // connection's next request before handing it to the shared waiter.
  std::chrono::milliseconds linger{std::chrono::milliseconds(10)};
  // After a refusal: how long the client's remaining bytes are read and
  // dropped (so closing does not reset the answer away).
  std::chrono::milliseconds drain_timeout{std::chrono::seconds(2)};
  // An answer or a stream whose client takes no byte of it for this long
  // is cut and its connection closed.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};
  // How long an answer's or a stream's writes must have stood still before
  // its connection counts as not making progress (and may give way): a
  // client that reads keeps them moving more often than that.
  std::chrono::milliseconds write_stall{std::chrono::seconds(1)};

  // Places server streams may hold: all but an eighth, so that streams
  // whose clients never read (and never fill their buffers) cannot keep
  // every other call out. A stream beyond them is refused (gRPC status 8).
  size_t StreamPlaces() const { return max_connections - max_connections / 8; }

  size_t max_header_bytes = kMaxHeaderBytes;
  size_t max_header_fields = kMaxHeaderFields;
  size_t max_router_body_bytes = kMaxRouterBodyBytes;
  size_t request_memory_budget = kRequestMemoryBudget;
  size_t connection_allowance = kConnectionAllowance;
};

// How many connections a process whose descriptor limit is `limit` may
// serve: each may hold two descriptors (its socket and a file it sends),
// kReservedDescriptors stay free, and never more than kMaxConnections nor
// fewer than 1.
inline size_t ConnectionsForDescriptorLimit(int64_t limit) {
  const int64_t usable = (limit - kReservedDescriptors) / 2;
  if (usable < 1) return 1;
  if (static_cast<uint64_t>(usable) > kMaxConnections) return kMaxConnections;
  return static_cast<size_t>(usable);
}

}  // namespace web

#endif  // WEB_SERVER_LIMITS_H_
