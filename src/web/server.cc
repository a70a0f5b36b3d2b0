#include "web/server.h"

#include <boost/asio/post.hpp>
#include <exception>
#include <utility>

#include "base/log.h"
#include "platform/socket.h"
#include "web/failure_report.h"

namespace web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

bool IsTemporaryAcceptError(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted ||
         ec == asio::error::interrupted ||
         (ec.category() == boost::system::system_category() &&
          platform::IsTransientAcceptError(ec.value()));
}

}  // namespace

Server::Server(const GrpcWebBridge& bridge, const Router& router,
               const ServerLimits& limits)
    : shared_(bridge, router, limits, io_), acceptor_(io_), retry_(io_) {
  shared_.all_closed = [this] { asio::post(io_, [this] { work_.reset(); }); };
}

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
    // The system's own words for its error numbers, on every platform.
    const std::string text = e.category() == boost::system::system_category()
                                 ? platform::SocketErrorText(e.value())
                                 : e.message();
    return base::Error("listen tcp " + address_ + ": " + op + ": " + text);
  };
  acceptor_.open(endpoint.protocol(), ec);
  if (ec) return fail("socket", ec);
  if (const int e = platform::AllowListenerRebind(acceptor_.native_handle())) {
    return fail("setsockopt",
                beast::error_code(e, boost::system::system_category()));
  }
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

size_t Server::OpenConnections() {
  std::lock_guard<std::mutex> lock(shared_.mu);
  return shared_.live.size();
}

base::Error Server::Serve() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_ || serving_ || !acceptor_.is_open()) {
      return base::Error("accept tcp " + address_ + ": listener closed");
    }
    serving_ = true;
  }
  work_.emplace(io_.get_executor());
  Accept();
  while (true) {
    try {
      io_.run();
      break;
    } catch (...) {
      // A completion handler failed (out of memory, say); the connection it
      // served has been dropped with it. The others go on.
      try {
        base::log::Error(
            "listener recovered from a failure",
            {{"error", DescribeFailure(std::current_exception())}});
      } catch (...) {
      }
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  serving_ = false;
  served_.notify_all();
  return result_;
}

void Server::Accept() {
  acceptor_.async_accept(
      [this](const beast::error_code& ec, tcp::socket socket) {
        OnAccept(ec, std::move(socket));
      });
}

void Server::OnAccept(const beast::error_code& ec, tcp::socket socket) {
  if (closing_) return;
  if (ec) {
    if (!IsTemporaryAcceptError(ec)) {
      return Close(base::Error("accept tcp " + address_ + ": " + ec.message()));
    }
    // Running out of descriptors or memory passes; keep serving. One line
    // per episode, not one per retry.
    if (accept_failures_++ == 0) {
      base::log::Warn("accept failed; retrying", {{"error", ec.message()}});
    }
    retry_.expires_after(backoff_);
    backoff_ = std::min(backoff_ * 2, std::chrono::milliseconds(1000));
    retry_.async_wait([this](const beast::error_code& e) {
      if (!e && !closing_) Accept();
    });
    return;
  }
  if (accept_failures_ > 0) {
    base::log::Info("accept works again",
                    {{"failures", std::to_string(accept_failures_)}});
    accept_failures_ = 0;
  }
  backoff_ = std::chrono::milliseconds(5);
  try {
    Connection::Kind kind = Connection::Kind::kServed;
    if (shared_.placed.load() >= shared_.limits.max_connections &&
        !Connection::MakeRoom(shared_)) {
      if (shared_.refusing.load() < kMaxRefusing) {
        kind = Connection::Kind::kRefused;
      } else {
        socket = tcp::socket(io_);  // closed without an answer
      }
    }
    if (socket.is_open()) {
      Connection::Make(shared_, std::move(socket), kind)->Start();
    }
  } catch (const std::exception& e) {
    base::log::Error("cannot serve a connection", {{"error", e.what()}});
  }
  Accept();
}

void Server::Close(base::Error why) {
  if (closing_) return;
  closing_ = true;
  result_ = std::move(why);
  beast::error_code ignored;
  acceptor_.close(ignored);
  retry_.cancel();
  std::lock_guard<std::mutex> lock(shared_.mu);
  shared_.closing = true;
  // Wakes every wait: reads end, writes fail, handlers see the call done.
  for (Connection* c : shared_.live) platform::ShutdownBoth(c->fd());
  if (shared_.live.empty()) work_.reset();
}

void Server::Stop() {
  {
    std::unique_lock<std::mutex> lock(mu_);
    stopping_ = true;
    if (serving_) {
      asio::post(io_, [this] {
        Close(base::Error("accept tcp " + address_ + ": server stopped"));
      });
      served_.wait(lock, [this] { return !serving_; });
    } else {
      beast::error_code ignored;
      acceptor_.close(ignored);
    }
  }
  shared_.pool.Join();
}

}  // namespace web
