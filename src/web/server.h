// The loopback HTTP/1.1 listener. Every request's head is checked first: a
// Host that names no loopback host gets 403. Then Dispatch sends gRPC-Web
// requests to the bridge with the two cross-origin headers, everything
// else to the router.
//
// Connections are served as connection.h describes: one I/O thread (the
// one that calls Serve) accepts them and waits for their requests with
// asynchronous reads; a request that has arrived is served on a thread of
// a pool, which keeps the connection while it stays busy.
//
// Bounds (ServerLimits): at most max_connections at once (then a
// connection that is not making progress gives way, or the newcomer gets
// 503), of which server streams may hold StreamPlaces() (gRPC status 8
// beyond); deadlines on an idle connection (closed), on a request head and
// on a body (408, or gRPC status 4), and on an answer or stream whose client
// stops reading (closed); a request head by its size and field
// count (431), each chunk-size line with its extensions and the trailer
// section by the read buffer (400), the body by its kind's limit (413, or
// gRPC status 8), and what all connections hold together (read buffers,
// parsed heads, bodies) by the request memory budget (503, or gRPC status
// 8). A refused connection closes after its answer. A stream runs as long
// as its client stays and reads. A failure on a connection (an exception)
// closes that connection only.
//
// Thread safety: Listen, then Serve on one thread; Stop may be called from
// any thread. Connections share only the bridge and router, which are
// read-only while serving, the budget and the pool.
#ifndef WEB_SERVER_H_
#define WEB_SERVER_H_

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "web/connection.h"
#include "web/dispatch.h"
#include "web/grpc_service.h"
#include "web/grpc_web.h"
#include "web/http.h"
#include "web/memory_budget.h"
#include "web/router.h"
#include "web/server_limits.h"

namespace web {

// Connections answered 503 at once when every place is taken and none is
// idle; beyond that many (each waits a moment for its answer to be read),
// a newcomer is closed without an answer.
inline constexpr size_t kMaxRefusing = 32;

class Server {
 public:
  Server(const GrpcWebBridge& bridge, const Router& router,
         const ServerLimits& limits = {});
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
  size_t RequestMemoryInUse() const { return shared_.budget.used(); }
  // Connections open now, refused ones included.
  size_t OpenConnections();
  // Threads serving requests now (busy or waiting for work).
  size_t ServingThreads() const { return shared_.pool.threads(); }
  // Connections waiting on their client now: for a request, the rest of
  // one, or for it to read.
  size_t WaitingConnections() {
    std::lock_guard<std::mutex> lock(shared_.waiting_mu);
    return shared_.waiting.size();
  }
  // Of the serving threads, the ones serving a request now.
  size_t BusyServingThreads() const { return shared_.pool.busy(); }

  // Accepts and serves connections until the listener fails (or Stop is
  // called) and every connection has ended; returns the failure.
  base::Error Serve();

  // Closes the listener and every open connection, and waits until Serve
  // has returned and every serving thread has ended. For tests; the service
  // never stops.
  void Stop();

 private:
  void Accept();
  void OnAccept(const boost::system::error_code& ec,
                boost::asio::ip::tcp::socket socket);
  // I/O thread: stops accepting and shuts every connection down; Serve
  // returns `why` once they have ended.
  void Close(base::Error why);

  boost::asio::io_context io_;
  ListenerShared shared_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;
  std::string address_;  // "host:port" for error texts

  // I/O thread only.
  std::optional<
      boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>
      work_;
  bool closing_ = false;
  base::Error result_{""};
  std::chrono::milliseconds backoff_{5};
  uint64_t accept_failures_ = 0;

  std::mutex mu_;
  std::condition_variable served_;
  bool stopping_ = false;  // guarded by mu_
  bool serving_ = false;   // guarded by mu_
};

}  // namespace web

#endif  // WEB_SERVER_H_
