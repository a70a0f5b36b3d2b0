// Socket-level tests: a real listener on an ephemeral loopback port, driven
// by raw client sockets. Every test here runs connection threads, hence the
// "Concurrent" suite name.
#include "web/server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "web/base64.h"
#include "web/routes.h"
#include "web/web_test_util.h"

namespace web {
namespace {

using ::testing::EndsWith;
using testing::Framed;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::SplitFrames;
using ::testing::StartsWith;
using testing::StringMessage;

// A blocking client socket with a receive time-out, so a broken server
// fails the test instead of hanging it.
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ =
        ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { Close(); }

  bool connected() const { return connected_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void SetReceiveBuffer(int bytes) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads until `done(received)` holds, the peer closes, or 5 s pass
  // without data.
  template <typename Pred>
  std::string ReadUntil(Pred done) {
    char buf[65536];
    while (!done(received_)) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = n == 0;
        break;
      }
      received_.append(buf, static_cast<size_t>(n));
    }
    return received_;
  }
  std::string ReadUntilContains(std::string_view text) {
    return ReadUntil([text](const std::string& r) {
      return r.find(text) != std::string::npos;
    });
  }
  std::string ReadToClose() {
    return ReadUntil([](const std::string&) { return false; });
  }
  bool peer_closed() const { return closed_; }
  void Clear() { received_.clear(); }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string received_;
};

std::string GrpcPost(std::string_view path, std::string_view content_type,
                     std::string_view body) {
  std::string req =
      "POST " + std::string(path) +
      " HTTP/1.1\r\nHost: x\r\nContent-Type: " + std::string(content_type) +
      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  req.append(body);
  return req;
}

// Waits up to `limit` for `flag`; a liveness check, not a speed check.
bool Eventually(const std::atomic<bool>& flag,
                std::chrono::seconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!flag.load() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return flag.load();
}

class ServerConcurrentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AddRoutes(router_);
    router_.SetLogSinkForTesting([](std::string_view) {});
    ASSERT_FALSE(server_.Listen("127.0.0.1", 0));
    port_ = server_.port();
    ASSERT_NE(port_, 0);
    serve_ = std::thread([this] { server_.Serve(); });
  }
  void TearDown() override {
    server_.Stop();
    if (serve_.joinable()) serve_.join();
  }

  testing::TestService service_;
  GrpcWebBridge bridge_{service_.service};
  Router router_{/*verbose=*/false};
  Server server_{bridge_, router_};
  uint16_t port_ = 0;
  std::thread serve_;
};

TEST_F(ServerConcurrentTest, KeepAliveServesRequestsInTurn) {
  Client c(port_);
  ASSERT_TRUE(c.connected());
  // HEAD gets a head without body; the GET after it must still parse.
  ASSERT_TRUE(
      c.Send("HEAD /info HTTP/1.1\r\nHost: x\r\n\r\n"
             "GET /info HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string got = c.ReadUntilContains(R"({"ack":true})");
  EXPECT_THAT(got, StartsWith("HTTP/1.1 404 Not Found\r\n"));
  EXPECT_THAT(got, HasSubstr("Content-Length: 18\r\n\r\nHTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(got, HasSubstr("Content-Type: application/json; charset=utf-8"));
  EXPECT_THAT(got, EndsWith("\r\n\r\n{\"ack\":true}"));
  EXPECT_THAT(got, Not(HasSubstr("404 page not found")));
}

TEST_F(ServerConcurrentTest, GrpcWebCallGetsCorsHeadersAndFrames) {
  Client c(port_);
  ASSERT_TRUE(c.Send(GrpcPost("/Test/Echo", "application/grpc-web-text",
                              Base64Encode(Framed(StringMessage("hi"))))));
  const std::string got = c.ReadUntilContains("==");
  ASSERT_THAT(got, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(got, HasSubstr("Access-Control-Allow-Origin: *\r\n"));
  EXPECT_THAT(got, HasSubstr("Access-Control-Allow-Headers: *\r\n"));
  EXPECT_THAT(got, HasSubstr("Vary: Origin\r\n"));
  EXPECT_THAT(got,
              HasSubstr("Content-Type: application/grpc-web-text+proto\r\n"));
  const std::string body = got.substr(got.find("\r\n\r\n") + 4);
  const auto frames = SplitFrames(Base64Decode(body).value_or(""));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].payload, StringMessage("hi"));
  EXPECT_EQ(frames[1].flag, 0x80);

  // A CORS preflight for the same path goes to the router.
  c.Clear();
  ASSERT_TRUE(
      c.Send("OPTIONS /Service/Compress HTTP/1.1\r\nHost: x\r\n"
             "Access-Control-Request-Method: POST\r\n\r\n"));
  const std::string preflight = c.ReadUntilContains("404 page not found");
  EXPECT_THAT(preflight, StartsWith("HTTP/1.1 404 Not Found\r\n"));
  EXPECT_THAT(preflight, Not(HasSubstr("Access-Control-")));
}

TEST_F(ServerConcurrentTest, StreamEndsSoonAfterClientGoesAway) {
  Client c(port_);
  ASSERT_TRUE(
      c.Send(GrpcPost("/Test/Ticker", "application/grpc-web", Framed(""))));
  // Head first, then chunked frames as they are sent.
  const std::string got = c.ReadUntil([](const std::string& r) {
    return r.find("\r\n\r\n") != std::string::npos &&
           r.size() > r.find("\r\n\r\n") + 16;
  });
  EXPECT_THAT(got, HasSubstr("Transfer-Encoding: chunked\r\n"));
  EXPECT_FALSE(service_.ticker_ended.load());
  c.Close();
  EXPECT_TRUE(Eventually(service_.ticker_ended, std::chrono::seconds(3)));
}

TEST_F(ServerConcurrentTest, MessagesSentFromAnotherThreadArriveLive) {
  Client c(port_);
  ASSERT_TRUE(
      c.Send(GrpcPost("/Test/Relay", "application/grpc-web", Framed(""))));
  // The fifth message (value 4: tag 0x08, 0x04) arrives while the handler
  // is still waiting for the call to end.
  const std::string got = c.ReadUntilContains(std::string("\x08\x04", 2));
  EXPECT_THAT(got, HasSubstr(std::string("\x08\x04", 2)));
  EXPECT_FALSE(service_.relay_ended.load());
  c.Close();
  EXPECT_TRUE(Eventually(service_.relay_ended, std::chrono::seconds(3)));
}

TEST_F(ServerConcurrentTest, StalledReaderDoesNotHoldUpOthers) {
  Client stalled(port_);
  stalled.SetReceiveBuffer(4096);
  ASSERT_TRUE(stalled.Send(
      GrpcPost("/Test/Flood", "application/grpc-web", Framed(""))));
  // The flood now fills the socket buffers and its writes block.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int i = 0; i < 3; ++i) {
    Client other(port_);
    ASSERT_TRUE(other.Send("GET /info HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_THAT(other.ReadUntilContains(R"({"ack":true})"),
                HasSubstr(R"({"ack":true})"));
  }
  EXPECT_FALSE(service_.flood_ended.load());
  stalled.Close();
  EXPECT_TRUE(Eventually(service_.flood_ended));
}

TEST_F(ServerConcurrentTest, BadRequestsGetClearAnswers) {
  struct Case {
    const char* name;
    std::string request;
    std::string expect;
  };
  const Case cases[] = {
      {"not http", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"bad header line", "GET /info HTTP/1.1\r\nNo colon here\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"bad content length", "POST /info HTTP/1.1\r\nContent-Length: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"huge grpc-web body",
       "POST /Test/Echo HTTP/1.1\r\nContent-Type: application/grpc-web\r\n"
       "Content-Length: 100000000000\r\n\r\n",
       // Trailer frame with status 8, after the 200 head.
       "grpc-status: 8\r\ngrpc-message: grpc: received message larger than "
       "max (99999999995 vs. 4194304)\r\n"},
      {"huge plain body",
       "POST /info HTTP/1.1\r\nContent-Length: 100000000000\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large\r\n"},
      {"huge chunked grpc-web body",
       "POST /Test/Echo HTTP/1.1\r\nContent-Type: application/grpc-web\r\n"
       "Transfer-Encoding: chunked\r\n\r\n500000\r\n" +
           std::string(0x500000, 'a') + "\r\n0\r\n\r\n",
       "grpc-status: 8\r\ngrpc-message: grpc: request body larger than max "
       "(over 4194309 bytes)\r\n"},
      {"huge text body",
       "POST /Test/Echo HTTP/1.1\r\nContent-Type: application/grpc-web-text\r\n"
       "Content-Length: 8000000\r\n\r\n",
       // Base64 of the trailer frame; its status line decodes to status 8.
       "Content-Type: application/grpc-web-text+proto\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    client.Send(c.request);
    const std::string got = client.ReadToClose();
    EXPECT_THAT(got, HasSubstr(c.expect));
    EXPECT_TRUE(client.peer_closed());
  }
  // Still serving.
  Client after(port_);
  ASSERT_TRUE(after.Send("GET /info HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_THAT(after.ReadUntilContains(R"({"ack":true})"),
              HasSubstr(R"({"ack":true})"));
}

TEST_F(ServerConcurrentTest, ListenFailsOnAPortInUse) {
  Server second(bridge_, router_);
  base::MaybeError error = second.Listen("127.0.0.1", port_);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text(), "listen tcp 127.0.0.1:" + std::to_string(port_) +
                               ": bind: Address already in use");
  Server bad(bridge_, router_);
  error = bad.Listen("127.0.0.1", 70000);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text(), "listen tcp: address 127.0.0.1:70000: invalid port");
}

}  // namespace
}  // namespace web
