// The loopback HTTP/1.1 listener. Each connection is served on its own
// thread, request after request (keep-alive), with no time-outs. Every
// request meets Dispatch: a Host that names no loopback host gets 403,
// gRPC-Web requests go to the bridge with the two cross-origin headers,
// everything else to the router.
//
// What a connection holds is bounded: the request head, each chunk-size
// line with its extensions and the trailer section by kMaxHeaderBytes (400,
// or 431 for the head, and the connection closes), the body by its kind's
// limit, and what all connections hold together by the request memory
// budget. A failure on a connection's thread (an exception) closes that
// connection only.
//
// Thread safety: Listen, then Serve on one thread; Stop may be called from
// any thread. Connection threads share only the bridge and router, which
// are read-only while serving, and the budget.
#ifndef WEB_SERVER_H_
#define WEB_SERVER_H_

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "web/grpc_service.h"
#include "web/grpc_web.h"
#include "web/http.h"
#include "web/memory_budget.h"
#include "web/router.h"

namespace web {

// Largest body read for a request that goes to the router (its routes take
// no body).
inline constexpr size_t kMaxRouterBodyBytes = 1 << 20;
// Largest request head (request line and header fields).
inline constexpr uint32_t kMaxHeaderBytes = 1 << 20;

// Memory that all connections together may hold for requests they are
// still reading, beyond a small allowance each (see memory_budget.h). A
// request that would exceed it is refused (503, or gRPC status 8) and its
// connection closed.
inline constexpr size_t kRequestMemoryBudget = 64 << 20;

// Routes one request: first the loopback guard (403 unless HasLoopbackHost),
// then to the bridge (adding "Access-Control-Allow-Origin: *"
// and "Access-Control-Allow-Headers: *") when IsGrpcWebRequest, else to the
// router.
void Dispatch(const HttpRequest& request, std::string_view client,
              const GrpcWebBridge& bridge, const Router& router,
              CallContext& ctx, ResponseChannel& out);

class Server {
 public:
  Server(const GrpcWebBridge& bridge, const Router& router,
         size_t request_memory_budget = kRequestMemoryBudget);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener on host:port (port 0 picks a free one). The error
  // text names the address and the system's reason, e.g.
  // "listen tcp 127.0.0.1:8080: bind: Address already in use".
  base::MaybeError Listen(const std::string& host, int64_t port);
  // The port actually bound.
  uint16_t port() const;
  // Bytes of the request memory budget in use now.
  size_t RequestMemoryInUse() const { return budget_.used(); }

  // Accepts connections until the listener fails (or Stop is called);
  // returns the failure.
  base::Error Serve();

  // Closes the listener and every open connection, and waits until every
  // connection thread has ended. For tests; the service never stops.
  void Stop();

 private:
  void Session(std::unique_ptr<boost::asio::ip::tcp::socket> socket);
  void Converse(boost::asio::ip::tcp::socket& socket,
                const std::string& client);
  void EndSession(std::unique_ptr<boost::asio::ip::tcp::socket> socket);

  const GrpcWebBridge& bridge_;
  const Router& router_;
  MemoryBudget budget_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::string address_;  // "host:port" for error texts

  std::mutex mu_;
  std::condition_variable idle_;
  bool stopping_ = false;      // guarded by mu_
  bool serving_ = false;       // guarded by mu_
  int listen_fd_ = -1;         // guarded by mu_
  std::set<int> connections_;  // guarded by mu_: sockets of live sessions
};

}  // namespace web

#endif  // WEB_SERVER_H_
