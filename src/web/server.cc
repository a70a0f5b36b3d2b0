#include "web/server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <atomic>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <limits>
#include <thread>

#include "base/log.h"
#include "web/failure_report.h"
#include "web/memory_budget.h"

namespace web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// Read buffer capacity a connection keeps between requests.
constexpr size_t kKeptBufferBytes = 64 << 10;
// What a connection may hold for a request without asking the budget: a
// kept read buffer and a small body. The front-end's requests stay within
// it.
constexpr size_t kConnectionAllowance = 2 * kKeptBufferBytes;
// The largest read buffer: a whole request head, with room for what follows
// it in the same read.
constexpr size_t kMaxReadBufferBytes = kMaxHeaderBytes + kKeptBufferBytes;

constexpr char kBudgetExhaustedText[] =
    "server busy: request memory budget exhausted";

const http::fields& CorsFields() {
  static const http::fields* fields = [] {
    auto* f = new http::fields;
    f->set(http::field::access_control_allow_origin, "*");
    f->set(http::field::access_control_allow_headers, "*");
    return f;
  }();
  return *fields;
}

// Writes responses to the connection's socket. Remembers a failed write: the
// connection is then finished.
class SocketChannel : public ResponseChannel {
 public:
  explicit SocketChannel(tcp::socket& socket) : socket_(socket) {}

  // Prepares for the next request.
  void Begin(unsigned version, bool keep_alive, bool head_only) {
    version_ = version;
    keep_alive_ = keep_alive;
    head_only_ = head_only;
    raw_stream_ = false;
  }
  void DisableKeepAlive() { keep_alive_ = false; }
  bool keep_alive() const { return keep_alive_; }
  bool failed() const { return failed_.load(std::memory_order_relaxed); }

  bool WriteResponse(HttpResponse& response) override {
    if (failed()) return false;
    response.version(version_);
    response.keep_alive(keep_alive_);
    response.prepare_payload();
    if (head_only_) response.body().clear();  // Content-Length stays
    beast::error_code ec;
    http::write(socket_, response, ec);
    return Check(ec);
  }

  bool StartChunked(HttpResponseHead& head) override {
    if (failed()) return false;
    head.version(version_);
    if (version_ >= 11) {
      head.chunked(true);
      head.keep_alive(keep_alive_);
    } else {
      // HTTP/1.0 knows no chunks: the body runs until the connection closes.
      raw_stream_ = true;
      keep_alive_ = false;
      head.keep_alive(false);
    }
    http::response_serializer<http::empty_body> serializer(head);
    beast::error_code ec;
    http::write_header(socket_, serializer, ec);
    return Check(ec);
  }

  bool WriteChunk(std::string_view data) override {
    if (failed()) return false;
    if (data.empty()) return true;  // an empty chunk would end the body
    beast::error_code ec;
    if (raw_stream_) {
      asio::write(socket_, asio::buffer(data.data(), data.size()), ec);
      return Check(ec);
    }
    char size_line[24];
    const int n =
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", data.size());
    const std::array<asio::const_buffer, 3> buffers = {
        asio::buffer(size_line, static_cast<size_t>(n)),
        asio::buffer(data.data(), data.size()), asio::buffer("\r\n", 2)};
    asio::write(socket_, buffers, ec);
    return Check(ec);
  }

  bool WriteChunkParts(std::string_view head, std::string_view data) override {
    if (failed()) return false;
    const size_t size = head.size() + data.size();
    if (size == 0) return true;
    beast::error_code ec;
    if (raw_stream_) {
      const std::array<asio::const_buffer, 2> buffers = {
          asio::buffer(head.data(), head.size()),
          asio::buffer(data.data(), data.size())};
      asio::write(socket_, buffers, ec);
      return Check(ec);
    }
    char size_line[24];
    const int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", size);
    const std::array<asio::const_buffer, 4> buffers = {
        asio::buffer(size_line, static_cast<size_t>(n)),
        asio::buffer(head.data(), head.size()),
        asio::buffer(data.data(), data.size()), asio::buffer("\r\n", 2)};
    asio::write(socket_, buffers, ec);
    return Check(ec);
  }

  bool EndChunked() override {
    if (failed()) return false;
    if (raw_stream_) return true;
    beast::error_code ec;
    asio::write(socket_, asio::buffer("0\r\n\r\n", 5), ec);
    return Check(ec);
  }

 private:
  bool Check(const beast::error_code& ec) {
    if (ec) failed_.store(true, std::memory_order_relaxed);
    return !ec;
  }

  tcp::socket& socket_;
  unsigned version_ = 11;
  bool keep_alive_ = true;
  bool head_only_ = false;
  bool raw_stream_ = false;
  std::atomic<bool> failed_{false};
};

// Learns that the client went away by polling the socket for a hang-up
// (the peer's FIN or a reset), without reading: bytes a client may send
// early stay for the next request. A client that half-closes its sending
// side while it still reads counts as gone too; HTTP clients do not do that
// while they wait for an answer.
class SocketCallContext : public CallContext {
 public:
  SocketCallContext(int fd, const SocketChannel& channel)
      : fd_(fd), channel_(channel) {}

  bool IsDone() override { return Poll(0); }

  bool WaitDone(std::chrono::milliseconds timeout) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // Short slices, so a failed write on another thread is noticed too.
      const int slice = static_cast<int>(
          std::max<int64_t>(0, std::min<int64_t>(left.count(), 100)));
      if (Poll(slice)) return true;
      if (left.count() <= 0) return false;
    }
  }

 private:
  bool Poll(int timeout_ms) {
    if (done_.load(std::memory_order_acquire)) return true;
    if (channel_.failed()) return MarkDone();
    pollfd p{fd_, POLLRDHUP, 0};
    const int r = ::poll(&p, 1, timeout_ms);
    if (r > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) {
      return MarkDone();
    }
    return channel_.failed() ? MarkDone() : false;
  }
  bool MarkDone() {
    done_.store(true, std::memory_order_release);
    return true;
  }

  const int fd_;
  const SocketChannel& channel_;
  std::atomic<bool> done_{false};
};

// A short plain-text answer to a request that could not be read; the
// connection closes after it.
void WriteRaw(tcp::socket& socket, std::string_view status_line,
              std::string_view body) {
  std::string text = "HTTP/1.1 ";
  text.append(status_line);
  text += "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: ";
  text += std::to_string(body.size());
  text += "\r\nConnection: close\r\n\r\n";
  text.append(body);
  beast::error_code ec;
  asio::write(socket, asio::buffer(text), ec);
}

// After answering a request whose body was not read: stop sending, then
// read and drop what the client still sends for a little while, so that
// closing does not reset the connection before the answer arrives.
void DrainAndClose(tcp::socket& socket) {
  beast::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  timeval tv{1, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char sink[16384];
  size_t total = 0;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (total < (64u << 20) && std::chrono::steady_clock::now() < deadline) {
    const ssize_t n = ::recv(socket.native_handle(), sink, sizeof sink, 0);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
}

// A connection's read buffer: its blocks are held on the connection's
// charge, so growing it past what the budget grants fails the read.
using ReadBuffer = beast::basic_flat_buffer<BudgetAllocator<char>>;

// Body bytes a request holds on its connection's charge; dropped when the
// request is done.
class BodyHold {
 public:
  explicit BodyHold(ConnectionCharge& charge) : charge_(charge) {}
  ~BodyHold() { charge_.Drop(held_); }
  BodyHold(const BodyHold&) = delete;
  BodyHold& operator=(const BodyHold&) = delete;
  bool Add(uint64_t n) {
    if (n > std::numeric_limits<size_t>::max() - charge_.held() ||
        !charge_.Hold(static_cast<size_t>(n))) {
      return false;
    }
    held_ += static_cast<size_t>(n);
    return true;
  }

 private:
  ConnectionCharge& charge_;
  size_t held_ = 0;
};

// The answer to a request whose Host names no loopback host (see
// HasLoopbackHost). The connection closes after it.
void RefuseHost(const http::request_header<>& request, std::string_view client,
                const Router& router, ResponseChannel& out) {
  HttpResponse response{http::status::forbidden, request.version()};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = "403 Forbidden: not a loopback host name";
  router.Reply(request, client, response, {"host not allowed"}, out);
}

const boost::system::error_category& HttpErrors() {
  return http::make_error_code(http::error::bad_target).category();
}

bool IsTemporaryAcceptError(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted ||
         ec == asio::error::interrupted || ec.value() == ENFILE ||
         ec.value() == EPROTO;
}

}  // namespace

void Dispatch(const HttpRequest& request, std::string_view client,
              const GrpcWebBridge& bridge, const Router& router,
              CallContext& ctx, ResponseChannel& out) {
  if (!HasLoopbackHost(request)) {
    RefuseHost(request, client, router, out);
  } else if (IsGrpcWebRequest(request)) {
    bridge.Serve(request, CorsFields(), ctx, out);
  } else {
    router.Serve(request, client, out);
  }
}

Server::Server(const GrpcWebBridge& bridge, const Router& router,
               size_t request_memory_budget)
    : bridge_(bridge),
      router_(router),
      budget_(request_memory_budget),
      acceptor_(io_) {}

Server::~Server() { Stop(); }

base::MaybeError Server::Listen(const std::string& host, int64_t port) {
  address_ = host + ":" + std::to_string(port);
  if (port < 0 || port > 65535) {
    return base::Error("listen tcp: address " + address_ + ": invalid port");
  }
  beast::error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  if (ec) {
    return base::Error("listen tcp: address " + address_ + ": " + ec.message());
  }
  const tcp::endpoint endpoint(ip, static_cast<uint16_t>(port));
  auto fail = [this](const char* op, const beast::error_code& e) {
    beast::error_code ignored;
    acceptor_.close(ignored);
    return base::Error("listen tcp " + address_ + ": " + op + ": " +
                       e.message());
  };
  acceptor_.open(endpoint.protocol(), ec);
  if (ec) return fail("socket", ec);
  acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return fail("setsockopt", ec);
  acceptor_.bind(endpoint, ec);
  if (ec) return fail("bind", ec);
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  return std::nullopt;
}

uint16_t Server::port() const {
  beast::error_code ec;
  return acceptor_.local_endpoint(ec).port();
}

base::Error Server::Serve() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_ || !acceptor_.is_open()) {
      return base::Error("accept tcp " + address_ + ": listener closed");
    }
    serving_ = true;
    listen_fd_ = acceptor_.native_handle();
  }
  auto backoff = std::chrono::milliseconds(5);
  base::Error result("");
  while (true) {
    auto socket = std::make_unique<tcp::socket>(io_);
    beast::error_code ec;
    acceptor_.accept(*socket, ec);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) {
        result = base::Error("accept tcp " + address_ + ": server stopped");
        break;
      }
    }
    if (ec) {
      if (IsTemporaryAcceptError(ec)) {
        // Running out of descriptors or memory passes; keep serving.
        base::log::Warn("accept failed; retrying",
                        {{"error", ec.message()},
                         {"delay", std::to_string(backoff.count()) + "ms"}});
        std::this_thread::sleep_for(backoff);
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        continue;
      }
      result = base::Error("accept tcp " + address_ + ": " + ec.message());
      break;
    }
    backoff = std::chrono::milliseconds(5);
    socket->set_option(tcp::no_delay(true), ec);
    const int fd = socket->native_handle();
    {
      std::lock_guard<std::mutex> lock(mu_);
      connections_.insert(fd);
    }
    try {
      std::thread(&Server::Session, this, std::move(socket)).detach();
    } catch (const std::exception& e) {  // no thread, or no memory for it
      base::log::Error("cannot start a connection thread",
                       {{"error", e.what()}});
      std::lock_guard<std::mutex> lock(mu_);
      connections_.erase(fd);
      socket.reset();
      idle_.notify_all();
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  beast::error_code ignored;
  acceptor_.close(ignored);
  serving_ = false;
  idle_.notify_all();
  return result;
}

void Server::Stop() {
  std::unique_lock<std::mutex> lock(mu_);
  stopping_ = true;
  if (serving_) {
    // Wakes the blocked accept; Serve then closes the listener.
    ::shutdown(listen_fd_, SHUT_RDWR);
  }
  for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  idle_.wait(lock, [this] { return !serving_ && connections_.empty(); });
}

void Server::EndSession(std::unique_ptr<tcp::socket> socket) {
  beast::error_code ec;
  socket->shutdown(tcp::socket::shutdown_both, ec);
  // Under the lock: Stop never shuts down a descriptor number that has been
  // reused, and cannot return (and destroy the io_context the socket
  // belongs to) before the socket is gone. Nothing touches `this` after the
  // lock is released.
  std::lock_guard<std::mutex> lock(mu_);
  connections_.erase(socket->native_handle());
  socket.reset();
  idle_.notify_all();
}

void Server::Session(std::unique_ptr<tcp::socket> owned) {
  std::string client;
  try {
    beast::error_code ec;
    client = owned->remote_endpoint(ec).address().to_string();
    Converse(*owned, client);
  } catch (...) {
    // Whatever went wrong (running out of memory while reading a large
    // body, say) ends this connection only.
    try {
      base::log::Error("connection failed; closing it",
                       {{"client", client},
                        {"error", DescribeFailure(std::current_exception())}});
    } catch (...) {
    }
  }
  EndSession(std::move(owned));
}

void Server::Converse(tcp::socket& socket, const std::string& client) {
  const int fd = socket.native_handle();
  beast::error_code ec;
  SocketChannel channel(socket);
  ConnectionCharge charge(budget_, kConnectionAllowance);
  // Bounded: chunk-size lines with their extensions and the trailer section
  // must fit in it as the head does, else the read fails with
  // buffer_overflow.
  ReadBuffer buffer(kMaxReadBufferBytes, BudgetAllocator<char>(charge));
  // A short plain-text answer for a request that cannot be read on; the
  // connection closes after it.
  auto answer_unreadable = [&](const beast::error_code& e) {
    if (charge.refused()) {
      WriteRaw(socket, "503 Service Unavailable", kBudgetExhaustedText);
    } else if (e == http::error::header_limit) {
      WriteRaw(socket, "431 Request Header Fields Too Large",
               "431 Request Header Fields Too Large");
    } else if (e.category() == HttpErrors() &&
               e != http::error::end_of_stream &&
               e != http::error::partial_message) {
      WriteRaw(socket, "400 Bad Request", "400 Bad Request");
    } else {
      return;  // the socket failed or the client left
    }
    DrainAndClose(socket);
  };
  while (true) {
    BodyHold body_hold(charge);
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    // The limit depends on the request's kind; it is checked below, once
    // the head is known.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    // A chunked body is held chunk by chunk as the chunks are announced.
    auto on_chunk = [&body_hold](std::uint64_t size, std::string_view,
                                 beast::error_code& chunk_ec) {
      if (!body_hold.Add(size)) chunk_ec = http::error::body_limit;
    };
    parser.on_chunk_header(on_chunk);
    http::read_header(socket, buffer, parser, ec);
    if (ec == http::error::end_of_stream) break;
    if (ec) {
      answer_unreadable(ec);
      break;
    }
    const auto& head = parser.get().base();
    const bool grpc = IsGrpcWebRequest(head);
    const size_t limit =
        grpc ? MaxBodyBytes(FramingOf(head)) : kMaxRouterBodyBytes;
    channel.Begin(head.version(), parser.keep_alive(),
                  head.method() == http::verb::head);
    // Refusals before the body is read: the connection closes after them.
    auto refuse = [&](auto&& answer) {
      channel.DisableKeepAlive();
      answer();
      DrainAndClose(socket);
    };
    auto refuse_oversized = [&](uint64_t declared) {
      refuse([&] {
        if (grpc) {
          GrpcWebBridge::ServeStatus(
              head, CorsFields(),
              OversizedBodyStatus(FramingOf(head), declared), channel);
          return;
        }
        HttpResponse response{http::status::payload_too_large, head.version()};
        response.reason("Request Entity Too Large");
        response.set(http::field::content_type, "text/plain; charset=utf-8");
        response.body() = "413 Request Entity Too Large";
        router_.Reply(head, client, response,
                      {"request body over " + std::to_string(limit) + " bytes"},
                      channel);
      });
    };
    auto refuse_busy = [&] {
      refuse([&] {
        if (grpc) {
          GrpcWebBridge::ServeStatus(
              head, CorsFields(),
              {GrpcCode::kResourceExhausted, kBudgetExhaustedText}, channel);
          return;
        }
        HttpResponse response{http::status::service_unavailable,
                              head.version()};
        response.set(http::field::content_type, "text/plain; charset=utf-8");
        response.body() = kBudgetExhaustedText;
        router_.Reply(head, client, response, {kBudgetExhaustedText}, channel);
      });
    };
    // Checked before the body is read, so that a page under a hostile name
    // gets nothing buffered.
    if (!HasLoopbackHost(head)) {
      refuse([&] { RefuseHost(head, client, router_, channel); });
      break;
    }
    const auto declared = parser.content_length();
    if (declared && *declared > limit) {
      refuse_oversized(*declared);
      break;
    }
    if (declared && !body_hold.Add(*declared)) {
      refuse_busy();
      break;
    }
    parser.body_limit(limit);
    if (auto expect = head.find(http::field::expect);
        expect != head.end() &&
        beast::iequals(expect->value(), "100-continue") && !parser.is_done()) {
      asio::write(socket, asio::buffer("HTTP/1.1 100 Continue\r\n\r\n", 25),
                  ec);
      if (ec) break;
    }
    http::read(socket, buffer, parser, ec);
    if (ec) {
      if (charge.refused()) {
        refuse_busy();
      } else if (ec == http::error::body_limit) {
        refuse_oversized(0);
      } else {
        answer_unreadable(ec);
      }
      break;
    }
    const HttpRequest request = parser.release();
    SocketCallContext ctx(fd, channel);
    Dispatch(request, client, bridge_, router_, ctx, channel);
    if (channel.failed() || !channel.keep_alive()) break;
    // A large request grew the buffer; do not keep megabytes per idle
    // connection.
    if (buffer.capacity() > kKeptBufferBytes) buffer.shrink_to_fit();
  }
}

}  // namespace web
