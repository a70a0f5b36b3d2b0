// Socket-level tests: a real listener on an ephemeral loopback port, driven
// by raw client sockets. Every test here runs connection threads, hence the
// "Concurrent" suite name.
#include "web/server.h"

#include <gmock/gmock.h>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "platform/test_support.h"
#include "testing/regex_matchers.h"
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
  explicit Client(uint16_t port) : socket_(port) {}

  bool connected() const { return socket_.connected(); }
  void Close() { socket_.Close(); }
  void SetReceiveBuffer(int bytes) { socket_.SetReceiveBuffer(bytes); }

  bool Send(std::string_view data) { return socket_.SendAll(data); }

  // Reads until `done(received)` holds, the peer closes, or 5 s pass
  // without data.
  template <typename Pred>
  std::string ReadUntil(Pred done) {
    char buf[65536];
    while (!done(received_)) {
      const int64_t n = socket_.Receive(buf, sizeof buf);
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
  platform::test_support::LoopbackClient socket_;
  bool closed_ = false;
  std::string received_;
};

std::string GrpcPost(std::string_view path, std::string_view content_type,
                     std::string_view body) {
  std::string req = "POST " + std::string(path) +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " +
                    std::string(content_type) +
                    "\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n";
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
  explicit ServerConcurrentTest(const ServerLimits& limits = {})
      : server_(bridge_, router_, limits) {}

  void SetUp() override {
    AddRoutes(router_);
    router_.SetLogSinkForTesting([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(log_mu_);
      if (line.find("\"/oom\"") != std::string_view::npos) {
        throw std::bad_alloc();  // running out of memory mid-request
      }
      log_.emplace_back(line);
    });
    ASSERT_FALSE(server_.Listen("127.0.0.1", 0));
    port_ = server_.port();
    ASSERT_NE(port_, 0);
    serve_ = std::thread([this] { server_.Serve(); });
  }
  void TearDown() override {
    server_.Stop();
    if (serve_.joinable()) serve_.join();
  }

  // Request-log lines so far.
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> lock(log_mu_);
    return log_;
  }

  testing::TestService service_;
  GrpcWebBridge bridge_{service_.service};
  Router router_{/*verbose=*/false};
  Server server_;
  uint16_t port_ = 0;
  std::thread serve_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

TEST_F(ServerConcurrentTest, KeepAliveServesRequestsInTurn) {
  Client c(port_);
  ASSERT_TRUE(c.connected());
  // HEAD gets a head without body; the GET after it must still parse.
  ASSERT_TRUE(
      c.Send("HEAD /info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
             "GET /info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  const std::string got = c.ReadUntilContains(R"({"ack":true})");
  EXPECT_THAT(got, StartsWith("HTTP/1.1 404 Not Found\r\n"));
  EXPECT_THAT(got, HasSubstr("Content-Length: 18\r\n\r\nHTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(got, HasSubstr("Content-Type: application/json; charset=utf-8"));
  EXPECT_THAT(got, EndsWith("\r\n\r\n{\"ack\":true}"));
  EXPECT_THAT(got, Not(HasSubstr("404 page not found")));
  // Both answers carry a date and forbid type sniffing.
  for (size_t at : {size_t{0}, got.find("HTTP/1.1 200 OK")}) {
    const std::string head = got.substr(at, got.find("\r\n\r\n", at) - at);
    EXPECT_THAT(head, HasSubstr("\r\nX-Content-Type-Options: nosniff"));
    EXPECT_THAT(head, testing_util::HasMatch(
                          "\r\nDate: [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} "
                          "[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT"));
  }
}

TEST_F(ServerConcurrentTest, PipelinedRequestsAreAnsweredInOrder) {
  Client c(port_);
  std::string requests;
  const std::string echo = Framed(StringMessage("piped"));
  for (int i = 0; i < 20; ++i) {
    requests += "GET /info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    requests += GrpcPost("/Test/Echo", "application/grpc-web", echo);
  }
  ASSERT_TRUE(c.Send(requests));
  const std::string got = c.ReadUntil([](const std::string& r) {
    size_t n = 0;
    for (size_t at = r.find("grpc-status: 0"); at != std::string::npos;
         at = r.find("grpc-status: 0", at + 1)) {
      ++n;
    }
    return n == 20;
  });
  size_t at = 0;
  for (int i = 0; i < 20; ++i) {
    at = got.find(R"({"ack":true})", at);
    ASSERT_NE(at, std::string::npos) << i;
    at = got.find("grpc-status: 0", at);
    ASSERT_NE(at, std::string::npos) << i;
  }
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
      c.Send("OPTIONS /Service/Compress HTTP/1.1\r\nHost: 127.0.0.1\r\n"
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
    ASSERT_TRUE(other.Send("GET /info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_THAT(other.ReadUntilContains(R"({"ack":true})"),
                HasSubstr(R"({"ack":true})"));
  }
  EXPECT_FALSE(service_.flood_ended.load());
  stalled.Close();
  EXPECT_TRUE(Eventually(service_.flood_ended));
}

// Limits small enough that each row below meets them at once, or after a
// fraction of a second.
ServerLimits ShortLimits() {
  ServerLimits limits;
  limits.idle_timeout = std::chrono::milliseconds(300);
  limits.head_timeout = std::chrono::milliseconds(300);
  limits.body_timeout = std::chrono::milliseconds(300);
  limits.write_timeout = std::chrono::milliseconds(300);
  limits.max_header_bytes = 8 << 10;
  limits.max_header_fields = 20;
  return limits;
}

class ShortLimitsServerConcurrentTest : public ServerConcurrentTest {
 protected:
  ShortLimitsServerConcurrentTest() : ServerConcurrentTest(ShortLimits()) {}
};

TEST_F(ShortLimitsServerConcurrentTest, BadRequestsGetClearAnswers) {
  struct Case {
    const char* name;
    std::string request;
    std::string expect;  // "" for no answer at all
    std::string absent = "";  // what the answer must not hold, if anything
  };
  auto fields = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "X-F" + std::to_string(i) + ": v\r\n";
    return out;
  };
  auto repeat = [](std::string_view text, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out.append(text);
    return out;
  };
  const std::string get = "GET /info HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string post = "POST /info HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string echo_head =
      "POST /Test/Echo HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: application/grpc-web\r\n";
  const std::string text_head =
      "POST /Test/Echo HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: application/grpc-web-text\r\n";
  // A head of exactly `n` bytes, its final empty line included.
  auto head_of = [&](size_t n) {
    const std::string start = get + "Connection: close\r\nX-Pad: ";
    return start + std::string(n - start.size() - 4, 'p') + "\r\n\r\n";
  };
  // A request whose body is the next request: it must never be answered.
  const std::string next = "GET /info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string ack = R"({"ack":true})";
  auto coded = [&](std::string_view te_fields) {
    return post + std::string(te_fields) + "\r\n" + next;
  };
  const std::string echo = Framed(StringMessage("hi"));
  char echo_size[16];
  std::snprintf(echo_size, sizeof echo_size, "%zx", echo.size());
  const std::string bad = "HTTP/1.1 400 Bad Request\r\n";
  // The message of 4 MiB and one byte, one byte over the limit.
  const size_t over = 4194304 + 1 + 5;
  const std::string over_status =
      "grpc-status: 8\r\ngrpc-message: grpc: received message larger than "
      "max (4194305 vs. 4194304)\r\n";
  const Case cases[] = {
      {"not http", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"bad header line", get + "No colon here\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"huge head",
       "GET /info HTTP/1.1\r\nX-Big: " + std::string(1100 << 10, 'a') +
           "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"a 70 KiB field",
       get + "X-Big: " + std::string(70 << 10, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"head over the size limit",
       get + "X-Big: " + std::string(9 << 10, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"head of exactly the size limit", head_of(8 << 10), ack},
      {"head one byte over the size limit", head_of((8 << 10) + 1),
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      // Host, 18 more and Connection: 20 fields.
      {"fields at the limit", get + fields(18) + "Connection: close\r\n\r\n",
       R"({"ack":true})"},
      {"one field too many", get + fields(20) + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"many empty fields", get + repeat("a:\r\n", 1000) + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"bad content length", post + "Content-Length: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      // Framing that leaves where the body ends in doubt: refused, and the
      // body is never read as a request.
      {"coding after chunked", coded("Transfer-Encoding: chunked, gzip\r\n"),
       bad, ack},
      {"identity coding", coded("Transfer-Encoding: identity\r\n"), bad, ack},
      {"gzip coding", coded("Transfer-Encoding: gzip\r\n"), bad, ack},
      {"not quite chunked", coded("Transfer-Encoding: xchunked\r\n"), bad, ack},
      {"chunked twice", coded("Transfer-Encoding: chunked, chunked\r\n"), bad,
       ack},
      {"coding before chunked", coded("Transfer-Encoding: gzip, chunked\r\n"),
       bad, ack},
      {"codings over two lines",
       coded("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"), bad,
       ack},
      {"chunked on two lines",
       coded("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"),
       bad, ack},
      {"empty coding list", coded("Transfer-Encoding: ,\r\n"), bad, ack},
      {"coding and length",
       coded("Transfer-Encoding: gzip\r\nContent-Length: " +
             std::to_string(next.size()) + "\r\n"),
       bad, ack},
      {"chunked and length",
       coded("Transfer-Encoding: chunked\r\nContent-Length: " +
             std::to_string(next.size()) + "\r\n"),
       bad, ack},
      {"chunked in HTTP/1.0",
       "POST /info HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
           next,
       bad, ack},
      {"chunked, any case, empty elements",
       echo_head +
           "Transfer-Encoding: , Chunked ,\r\nConnection: close\r\n\r\n" +
           echo_size + "\r\n" + echo + "\r\n0\r\n\r\n",
       "grpc-status: 0\r\n"},
      // A head the field rules refuse.
      {"HTTP/1.1 without Host", "GET /info HTTP/1.1\r\n\r\n" + next, bad, ack},
      {"two Host fields", get + "Host: localhost\r\n\r\n" + next, bad, ack},
      {"HTTP/1.0 without Host", "GET /info HTTP/1.0\r\n\r\n", ack},
      {"folded field line", get + "X-A: a\r\n b\r\n\r\n" + next, bad, ack},
      {"folded empty value", get + "X-A:\r\n\tb\r\n\r\n" + next, bad, ack},
      {"space before the first field", "GET /info HTTP/1.1\r\n Host: x\r\n\r\n",
       bad},
      {"huge grpc-web body", echo_head + "Content-Length: 100000000000\r\n\r\n",
       // Trailer frame with status 8, after the 200 head.
       "grpc-status: 8\r\ngrpc-message: grpc: received message larger than "
       "max (99999999995 vs. 4194304)\r\n"},
      {"huge plain body", post + "Content-Length: 100000000000\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large\r\n"},
      {"router body over a few KiB",
       post + "Content-Length: 5000\r\n\r\n" + std::string(5000, 'b'),
       "HTTP/1.1 413 Request Entity Too Large\r\n"},
      {"huge chunked grpc-web body",
       echo_head + "Transfer-Encoding: chunked\r\n\r\n500000\r\n" +
           std::string(0x500000, 'a') + "\r\n0\r\n\r\n",
       "grpc-status: 8\r\ngrpc-message: grpc: request body larger than max "
       "(over 4194309 bytes)\r\n"},
      {"huge text body", text_head + "Content-Length: 8000000\r\n\r\n",
       // Base64 of the trailer frame; its status line decodes to status 8.
       "Content-Type: application/grpc-web-text+proto\r\n"},
      // One message over the limit names its size the same in both framings.
      {"message just over the limit",
       echo_head + "Content-Length: " + std::to_string(over) + "\r\n\r\n",
       over_status},
      {"text message just over the limit",
       // The base64 of that frame, padded.
       text_head + "Content-Length: " + std::to_string((over + 2) / 3 * 4) +
           "\r\n\r\n",
       Base64Encode(Framed(over_status, 0x80))},
      // Deadlines: each of these waits out one of the short limits.
      {"stalled head", get + "X-Slow: a", "HTTP/1.1 408 Request Timeout\r\n"},
      {"stalled first line", "GET /inf", "HTTP/1.1 408 Request Timeout\r\n"},
      {"stalled router body", post + "Content-Length: 100\r\n\r\nabc",
       "HTTP/1.1 408 Request Timeout\r\n"},
      {"stalled grpc-web body", echo_head + "Content-Length: 100\r\n\r\nabc",
       "grpc-status: 4\r\ngrpc-message: request body not received within "
       "300 ms\r\n"},
      {"stalled chunked body",
       echo_head + "Transfer-Encoding: chunked\r\n\r\n10\r\nabc",
       "grpc-status: 4\r\n"},
      // Kept alive after its answer, then closed for idling.
      {"idle keep-alive", get + "\r\n", R"({"ack":true})"},
      {"nothing sent", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    client.Send(c.request);
    const std::string got = client.ReadToClose();
    if (c.expect.empty()) {
      EXPECT_EQ(got, "");
    } else {
      EXPECT_THAT(got, HasSubstr(c.expect));
      EXPECT_THAT(got, HasSubstr("\r\nX-Content-Type-Options: nosniff\r\n"));
    }
    if (!c.absent.empty()) {
      EXPECT_THAT(got, Not(HasSubstr(c.absent)));
    }
    EXPECT_TRUE(client.peer_closed());
  }
  // The refused router-bound bodies still have their request-log lines.
  bool logged_413 = false;
  bool logged_408 = false;
  for (const std::string& line : Log()) {
    logged_413 |= line.find("| 413 |") != std::string::npos &&
                  line.find(
                      "POST     \"/info\" | error: request body over "
                      "4096 bytes") != std::string::npos;
    logged_408 |= line.find("| 408 |") != std::string::npos &&
                  line.find(
                      "POST     \"/info\" | error: request body not "
                      "received within 300 ms") != std::string::npos;
  }
  EXPECT_TRUE(logged_413);
  EXPECT_TRUE(logged_408);
  // Still serving.
  Client after(port_);
  ASSERT_TRUE(after.Send("GET /info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_THAT(after.ReadUntilContains(R"({"ack":true})"),
              HasSubstr(R"({"ack":true})"));
}

TEST_F(ShortLimitsServerConcurrentTest, StreamsOutliveEveryDeadline) {
  // A stream writes; its client sends nothing for many times the idle,
  // head and body deadlines. Nothing cuts it.
  Client c(port_);
  ASSERT_TRUE(
      c.Send(GrpcPost("/Test/Ticker", "application/grpc-web", Framed(""))));
  const auto start = std::chrono::steady_clock::now();
  std::string got;
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(2)) {
    c.Clear();
    got = c.ReadUntil([](const std::string& r) { return r.size() >= 16; });
    ASSERT_GE(got.size(), 16u)
        << "stream cut after "
        << std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now() - start)
               .count()
        << " ms";
  }
  EXPECT_FALSE(service_.ticker_ended.load());
  c.Close();
  EXPECT_TRUE(Eventually(service_.ticker_ended));
}

// Waits up to 5 s for `done()`; a liveness check, not a speed check.
template <typename Pred>
bool EventuallyTrue(Pred done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST_F(ShortLimitsServerConcurrentTest, WritesNobodyReadsAreCut) {
  // Four pipelined calls whose 1 MiB answers are never read, and a stream
  // never read: each is cut once no byte has moved for the write deadline.
  const std::string big =
      GrpcPost("/Test/Echo", "application/grpc-web",
               Framed(StringMessage(std::string(1 << 20, 'b'))));
  const std::pair<const char*, std::string> cases[] = {
      {"answers", big + big + big + big},
      {"stream", GrpcPost("/Test/Flood", "application/grpc-web", Framed(""))},
  };
  for (const auto& [name, request] : cases) {
    SCOPED_TRACE(name);
    Client c(port_);
    c.SetReceiveBuffer(4096);
    ASSERT_TRUE(c.Send(request));
    ASSERT_TRUE(EventuallyTrue([&] { return server_.OpenConnections() == 1; }));
    EXPECT_TRUE(EventuallyTrue([&] { return server_.OpenConnections() == 0; }))
        << server_.OpenConnections();
  }
  EXPECT_TRUE(service_.flood_ended.load());
}

TEST_F(ServerConcurrentTest, OnlyLoopbackHostNamesAreServed) {
  struct Case {
    std::string host_fields;  // whole header lines, or none
    bool allowed;
  };
  const Case cases[] = {
      {"Host: 127.0.0.1\r\n", true},
      {"Host: 127.0.0.1:8080\r\n", true},
      {"Host: localhost\r\n", true},
      {"Host: LocalHost:1\r\n", true},
      {"Host: [::1]\r\n", true},
      {"Host: [::1]:8080\r\n", true},
      {"", true},  // sent as HTTP/1.0, whose clients may send none
      {"Host: attacker.example\r\n", false},
      {"Host: attacker.example:8080\r\n", false},
      {"Host: localhost.attacker.example\r\n", false},
      {"Host: 127.0.0.1.attacker.example\r\n", false},
      {"Host: 127.0.0.2\r\n", false},
      {"Host: 0.0.0.0\r\n", false},
      {"Host: ::1\r\n", false},
      {"Host: [::1]x\r\n", false},
      {"Host: localhost:\r\n", false},
      {"Host: localhost:80x\r\n", false},
      {"Host: user@localhost\r\n", false},
      {"Host:\r\n", false},
      {"Host: 127.0.0.1\r\nHost: attacker.example\r\n", false},
      {"Host: attacker.example\r\nX-A: b\r\nHost: 127.0.0.1\r\n", false},
  };
  // The same rule for the bridge, the router and a CORS preflight.
  struct Kind {
    const char* name;
    std::string request_line;
    std::string fields_and_body;
    std::string allowed_answer;
  };
  const std::string echo = Framed(StringMessage("hi"));
  const Kind kinds[] = {
      {"router", "GET /info HTTP/1.1\r\n", "\r\n", R"({"ack":true})"},
      {"grpc-web", "POST /Test/Echo HTTP/1.1\r\n",
       "Content-Type: application/grpc-web\r\nContent-Length: " +
           std::to_string(echo.size()) + "\r\n\r\n" + echo,
       "grpc-status: 0\r\n"},
      {"preflight", "OPTIONS /Service/Compress HTTP/1.1\r\n",
       "Access-Control-Request-Method: POST\r\n\r\n", " 404 Not Found\r\n"},
  };
  for (const Case& c : cases) {
    for (const Kind& k : kinds) {
      SCOPED_TRACE(std::string(k.name) + " " + c.host_fields);
      std::string request_line = k.request_line;
      if (c.host_fields.empty()) {
        request_line.replace(request_line.find("HTTP/1.1"), 8, "HTTP/1.0");
      }
      Client client(port_);
      ASSERT_TRUE(client.Send(request_line + c.host_fields +
                              "Connection: close\r\n" + k.fields_and_body));
      const std::string got = client.ReadToClose();
      EXPECT_TRUE(client.peer_closed());
      if (c.allowed) {
        EXPECT_THAT(got, HasSubstr(k.allowed_answer));
        continue;
      }
      EXPECT_THAT(got, StartsWith("HTTP/1.1 403 Forbidden\r\n"));
      EXPECT_THAT(got, HasSubstr("Content-Type: text/plain; charset=utf-8"));
      EXPECT_THAT(got, EndsWith("\r\n\r\n403 Forbidden: not a loopback host "
                                "name"));
      EXPECT_THAT(got, Not(HasSubstr("Access-Control-")));
      ASSERT_FALSE(Log().empty());
      EXPECT_THAT(Log().back(), HasSubstr("| 403 |"));
      EXPECT_THAT(Log().back(), EndsWith("| error: host not allowed\n"));
    }
  }

  // An absolute-form target is served like its path, and its authority
  // meets the same rule.
  const std::pair<std::string, std::string> absolute[] = {
      {"GET http://127.0.0.1:8080/info HTTP/1.1\r\n\r\n", R"({"ack":true})"},
      {"POST http://localhost/Test/Echo HTTP/1.1\r\n"
       "Content-Type: application/grpc-web\r\nContent-Length: " +
           std::to_string(echo.size()) + "\r\n\r\n" + echo,
       "grpc-status: 0\r\n"},
      {"GET http://attacker.example/info HTTP/1.1\r\n\r\n",
       "HTTP/1.1 403 Forbidden\r\n"},
  };
  for (const auto& [request, answer] : absolute) {
    SCOPED_TRACE(request);
    Client client(port_);
    // The Host field goes after the request line.
    const size_t line_end = request.find("\r\n") + 2;
    ASSERT_TRUE(client.Send(request.substr(0, line_end) +
                            "Host: 127.0.0.1\r\nConnection: close\r\n" +
                            request.substr(line_end)));
    EXPECT_THAT(client.ReadToClose(), HasSubstr(answer));
  }
}

TEST_F(ServerConcurrentTest, OverlongChunkLinesAndTrailersAreRefused) {
  // Each request sends `start` and then `filler` over and over (16 MiB at
  // most): the answer must come after about a request head's worth.
  const std::string grpc_head =
      "POST /Test/Echo HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: application/grpc-web\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  const std::string router_head =
      "POST /info HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string start;
    std::string filler;
  };
  const Case cases[] = {
      {"chunk extensions", grpc_head + "5;", "a=b;"},
      {"chunk extensions, router", router_head + "5;", "a=b;"},
      {"chunk-size digits", grpc_head, "0"},
      {"chunk extensions after a chunk", grpc_head + "5\r\nhello\r\n1;", "x;"},
      {"trailer fields", grpc_head + "0\r\n", "X-Filler: abc\r\n"},
      {"one trailer field", grpc_head + "0\r\nX-Long: ", "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    ASSERT_TRUE(client.Send(c.start));
    std::thread sender([&client, &c] {
      std::string block;
      while (block.size() < (64 << 10)) block += c.filler;
      for (size_t sent = 0; sent < (16u << 20); sent += block.size()) {
        if (!client.Send(block)) break;
      }
    });
    const std::string got = client.ReadToClose();
    sender.join();
    EXPECT_THAT(got, StartsWith("HTTP/1.1 400 Bad Request\r\n"));
    EXPECT_TRUE(client.peer_closed());
  }
}

TEST_F(ServerConcurrentTest, AFailingConnectionEndsAloneWithALogLine) {
  std::mutex mu;
  std::vector<std::string> lines;
  base::log::SetSinkForTesting([&](std::string_view line) {
    std::lock_guard<std::mutex> lock(mu);
    lines.emplace_back(line);
  });
  // A connection that is open meanwhile goes on too.
  Client bystander(port_);
  ASSERT_TRUE(bystander.Send("GET /info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_THAT(bystander.ReadUntilContains(R"({"ack":true})"),
              HasSubstr(R"({"ack":true})"));

  // Writing the request-log line of "/oom" throws std::bad_alloc on the
  // connection's thread, outside every route handler.
  Client failing(port_);
  ASSERT_TRUE(failing.Send("GET /oom HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_EQ(failing.ReadToClose(), "");
  EXPECT_TRUE(failing.peer_closed());
  base::log::SetSinkForTesting({});
  {
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("ERROR"));
    EXPECT_THAT(lines[0], HasSubstr("connection failed; closing it"));
    EXPECT_THAT(lines[0], HasSubstr("=std::bad_alloc"));
    EXPECT_THAT(lines[0], HasSubstr("=127.0.0.1"));
  }

  bystander.Clear();
  ASSERT_TRUE(bystander.Send("GET /info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_THAT(bystander.ReadUntilContains(R"({"ack":true})"),
              HasSubstr(R"({"ack":true})"));
  Client next(port_);
  ASSERT_TRUE(next.Send("GET /info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_THAT(next.ReadUntilContains(R"({"ack":true})"),
              HasSubstr(R"({"ack":true})"));
}

// A budget that one stalled 400 kB request fills more than half of.
ServerLimits SmallBudget() {
  ServerLimits limits;
  limits.request_memory_budget = 512 << 10;
  return limits;
}

class SmallBudgetServerConcurrentTest : public ServerConcurrentTest {
 protected:
  SmallBudgetServerConcurrentTest() : ServerConcurrentTest(SmallBudget()) {}
};

TEST_F(SmallBudgetServerConcurrentTest, StalledRequestsShareOneBudget) {
  // One Echo request of exactly 400000 bytes of body.
  const std::string echo = Framed(StringMessage(std::string(399991, 'e')));
  ASSERT_EQ(echo.size(), 400000u);
  const std::string request =
      GrpcPost("/Test/Echo", "application/grpc-web", echo);

  // Stalls one byte short of its body.
  Client stalled(port_);
  ASSERT_TRUE(stalled.Send(request.substr(0, request.size() - 1)));
  ASSERT_TRUE(EventuallyTrue(
      [&] { return server_.RequestMemoryInUse() > 400000 - (128 << 10); }));

  // Requests that do not fit beside it are refused, whatever their kind.
  struct Case {
    const char* name;
    std::string request;
    std::string answer;
  };
  const Case cases[] = {
      {"grpc-web", request,
       "grpc-status: 8\r\ngrpc-message: server busy: request memory budget "
       "exhausted\r\n"},
      {"grpc-web chunked",
       "POST /Test/Echo HTTP/1.1\r\nHost: 127.0.0.1\r\n"
       "Content-Type: application/grpc-web\r\n"
       "Transfer-Encoding: chunked\r\n\r\n10\r\n0123456789abcdef\r\n"
       "6ddd0\r\n" +  // 450000 bytes, sent
           std::string(450000, 'c') +
           "\r\n0\r\n\r\n",
       "grpc-status: 8\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    client.Send(c.request);
    EXPECT_THAT(client.ReadToClose(), HasSubstr(c.answer));
    EXPECT_TRUE(client.peer_closed());
  }

  // Small requests live within each connection's allowance.
  Client small(port_);
  ASSERT_TRUE(small.Send("GET /info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_THAT(small.ReadUntilContains(R"({"ack":true})"),
              HasSubstr(R"({"ack":true})"));

  // The stalled connection's share comes back when it closes.
  stalled.Close();
  ASSERT_TRUE(EventuallyTrue([&] { return server_.RequestMemoryInUse() == 0; }))
      << server_.RequestMemoryInUse();
  // Announcing a body takes nothing: only what arrives is held. Were the
  // 300000 announced bytes held, the request below would not fit: while it
  // is served it holds its 200000 bytes twice, as its body and as its
  // decoded message.
  Client announcer(port_);
  ASSERT_TRUE(announcer.Send(
      "POST /Test/Echo HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: application/grpc-web\r\nContent-Length: 300000\r\n"
      "\r\n0123456789"));
  Client again(port_);
  ASSERT_TRUE(again.Send(
      GrpcPost("/Test/Echo", "application/grpc-web",
               Framed(StringMessage(std::string(200000 - 9, 'e'))))));
  EXPECT_THAT(again.ReadUntilContains("grpc-status: 0\r\n"),
              HasSubstr("grpc-status: 0\r\n"));
  again.Close();
  small.Close();
  announcer.Close();
  EXPECT_TRUE(EventuallyTrue([&] { return server_.RequestMemoryInUse() == 0; }))
      << server_.RequestMemoryInUse();
}

TEST_F(SmallBudgetServerConcurrentTest, DecodedRequestsAreChargedBeforehand) {
  // Bodies within the budget whose decoded messages are not: refused with
  // status 8 before the message is made, and the connection goes on.
  auto repeat = [](std::string_view piece, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out.append(piece);
    return out;
  };
  const std::string refused =
      "grpc-status: 8\r\ngrpc-message: server busy: request memory budget "
      "exhausted (the decoded request would take ";
  struct Case {
    const char* name;
    std::string request;
    std::string answer;
  };
  const Case cases[] = {
      {"a string as long as its body, beside it",
       GrpcPost("/Test/Echo", "application/grpc-web",
                Framed(StringMessage(std::string(300000, 's')))),
       refused},
      // Field 15, unknown to the wrapper types: 200 kB on the wire, some
      // 11 MB parsed.
      {"empty unknown fields",
       GrpcPost("/Test/Echo", "application/grpc-web",
                Framed(repeat(std::string_view("\x7a\x00", 2), 100000))),
       refused},
      {"unknown varints",
       GrpcPost("/Test/Echo", "application/grpc-web",
                Framed(repeat("\x78\x01", 100000))),
       refused},
      {"empty unknown fields to a stream",
       GrpcPost("/Test/Ticker", "application/grpc-web",
                Framed(repeat(std::string_view("\x7a\x00", 2), 100000))),
       refused},
      {"a message that fits",
       GrpcPost("/Test/Echo", "application/grpc-web",
                Framed(StringMessage(std::string(100000, 's')))),
       "grpc-status: 0\r\n"},
  };
  const std::string next = GrpcPost("/Test/Echo", "application/grpc-web",
                                    Framed(StringMessage("next")));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    ASSERT_TRUE(client.Send(c.request + next));
    const std::string got = client.ReadUntil([](const std::string& r) {
      return r.find("next") != std::string::npos &&
             r.find("grpc-status: 0\r\n", r.find("next")) != std::string::npos;
    });
    const size_t answered = got.find(c.answer);
    EXPECT_NE(answered, std::string::npos) << got.substr(0, 600);
    EXPECT_LT(answered, got.find("next"));
    EXPECT_THAT(got.substr(0, got.find("next")),
                Not(HasSubstr("Transfer-Encoding: chunked")));
  }
  // What the calls were charged has been given back.
  EXPECT_TRUE(EventuallyTrue([&] { return server_.RequestMemoryInUse() == 0; }))
      << server_.RequestMemoryInUse();
}

TEST_F(SmallBudgetServerConcurrentTest, StreamsKeepNoRequestBody) {
  // Four streaming calls whose requests each carry 200 kB the method does
  // not know: together more than the budget, unless each lets its body go
  // before it runs.
  google::protobuf::Int64Value known;
  known.set_value(1);
  std::string message = known.SerializeAsString();
  const std::string filler(200000, 'u');
  message += '\x7a';  // field 15, length-delimited: unknown to Int64Value
  for (size_t n = filler.size();; n >>= 7) {
    message += static_cast<char>((n & 0x7f) | (n >= 0x80 ? 0x80 : 0));
    if (n < 0x80) break;
  }
  message += filler;
  std::vector<std::unique_ptr<Client>> streams;
  for (int i = 0; i < 4; ++i) {
    streams.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(streams.back()->Send(
        GrpcPost("/Test/Ticker", "application/grpc-web", Framed(message))));
    // A tick arrives: the call runs (a refusal would be a trailer alone).
    const std::string got = streams.back()->ReadUntil([](const std::string& r) {
      return r.find("\r\n\r\n") != std::string::npos &&
             r.size() > r.find("\r\n\r\n") + 16;
    });
    EXPECT_THAT(got, HasSubstr("Transfer-Encoding: chunked")) << i;
    EXPECT_THAT(got, Not(HasSubstr("grpc-status"))) << i;
  }
  // Each running call holds its head at most, within its allowance.
  EXPECT_EQ(server_.RequestMemoryInUse(), 0u);
  streams.clear();
  EXPECT_TRUE(Eventually(service_.ticker_ended));
}

// Three places, and no lingering: every connection goes back to the
// waiter as soon as it has its answer. A writer that finds no room has
// stood still long enough to give way.
ServerLimits ThreePlaces() {
  ServerLimits limits;
  limits.max_connections = 3;
  limits.linger = std::chrono::milliseconds(0);
  limits.write_stall = std::chrono::milliseconds(0);
  return limits;
}

class ThreePlacesServerConcurrentTest : public ServerConcurrentTest {
 protected:
  ThreePlacesServerConcurrentTest() : ServerConcurrentTest(ThreePlaces()) {}

  // Calls `attempt` until it succeeds, for up to 5 s; each call may open a
  // connection, so it is never called again after a success.
  template <typename Attempt>
  static bool SucceedsSoon(Attempt attempt) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!attempt()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // Starts a Ticker stream on `c` and reads its head and first ticks;
  // false when it is refused or closed instead.
  bool Ticks(Client& c) {
    const std::string got =
        c.Send(GrpcPost("/Test/Ticker", "application/grpc-web", Framed("")))
            ? c.ReadUntil([](const std::string& r) {
                return r.find("\r\n\r\n") != std::string::npos &&
                       r.size() > r.find("\r\n\r\n") + 40;
              })
            : "";
    return got.find("Transfer-Encoding: chunked") != std::string::npos &&
           got.find("grpc-status") == std::string::npos;
  }

  // Asks for /info on `c`; false when the answer is not the ack (a
  // refusal, or a close).
  bool Info(Client& c) {
    c.Clear();
    return c.Send("GET /info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") &&
           c.ReadUntil([](const std::string& r) {
              return r.find(R"({"ack":true})") != std::string::npos ||
                     r.find("\r\n\r\nserver busy") != std::string::npos;
            }).find(R"({"ack":true})") != std::string::npos;
  }
};

TEST_F(ThreePlacesServerConcurrentTest, NewcomersTakeIdlePlacesElseGet503) {
  // Three kept-alive connections, idle after one request each.
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(Info(*idle.back()));
  }
  // A fourth is served: the connection idle longest makes room. (It may
  // come before the third has been handed back to wait: then it is
  // refused and tried again.)
  std::unique_ptr<Client> fourth;
  ASSERT_TRUE(SucceedsSoon([&] {
    fourth = std::make_unique<Client>(port_);
    return Info(*fourth);
  }));
  // One of the three gave way: the first, unless a loaded machine kept it
  // with its serving thread past the others' hand-back. The other two are
  // still served.
  int closed = 0;
  for (const std::unique_ptr<Client>& c : idle) {
    if (!Info(*c)) ++closed;
  }
  EXPECT_EQ(closed, 1);

}

TEST_F(ThreePlacesServerConcurrentTest, WhoeverStandsStillGivesWay) {
  const std::string echo_head =
      "POST /Test/Echo HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: application/grpc-web\r\n";
  // Four pipelined calls whose 1 MiB answers the client does not read.
  const std::string big =
      GrpcPost("/Test/Echo", "application/grpc-web",
               Framed(StringMessage(std::string(1 << 20, 'b'))));
  struct Case {
    const char* name;
    std::string request;
    bool reads_nothing;  // a small receive buffer, never read
    bool holds_thread;   // a stream keeps its handler's thread
  };
  const Case cases[] = {
      {"partial heads", "GET /info HTTP/1.1\r\n", false, false},
      {"stalled bodies", echo_head + "Content-Length: 100\r\n\r\nabc", false,
       false},
      {"answers not read", big + big + big + big, true, false},
      {"streams not read",
       GrpcPost("/Test/Flood", "application/grpc-web", Framed("")), true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(EventuallyTrue([&] { return server_.OpenConnections() == 0; }))
        << server_.OpenConnections();
    std::vector<std::unique_ptr<Client>> stalled;
    for (int i = 0; i < 3; ++i) {
      stalled.push_back(std::make_unique<Client>(port_));
      if (c.reads_nothing) stalled.back()->SetReceiveBuffer(4096);
      ASSERT_TRUE(stalled.back()->Send(c.request));
    }
    ASSERT_TRUE(EventuallyTrue([&] { return server_.OpenConnections() == 3; }));
    // An answer the client does not take goes back to the waiting thread:
    // no serving thread waits for it.
    if (c.reads_nothing && !c.holds_thread) {
      EXPECT_TRUE(
          EventuallyTrue([&] { return server_.BusyServingThreads() == 0; }))
          << server_.BusyServingThreads();
    }
    // All three wait on their clients (the writers have found no room).
    ASSERT_TRUE(
        EventuallyTrue([&] { return server_.WaitingConnections() == 3; }))
        << server_.WaitingConnections();
    // Every newcomer is served, each in the place of one that stands still.
    // The newcomers are streams read at once, which never give way
    // themselves: three served mean all three stalled ones gave way.
    std::vector<std::unique_ptr<Client>> newcomers;
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(SucceedsSoon([&] {
        newcomers.push_back(std::make_unique<Client>(port_));
        return Ticks(*newcomers.back());
      })) << i;
    }
    EXPECT_TRUE(EventuallyTrue([&] { return server_.OpenConnections() == 3; }))
        << server_.OpenConnections();
    newcomers.clear();
    EXPECT_TRUE(EventuallyTrue([&] { return server_.OpenConnections() == 0; }))
        << server_.OpenConnections();
  }
  EXPECT_TRUE(Eventually(service_.flood_ended));

  // Three streams whose clients read: nobody may give way, and a newcomer
  // gets 503.
  std::vector<std::unique_ptr<Client>> streams;
  for (int i = 0; i < 3; ++i) {
    streams.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(streams.back()->Send(
        GrpcPost("/Test/Ticker", "application/grpc-web", Framed(""))));
    EXPECT_THAT(streams.back()->ReadUntilContains("Transfer-Encoding"),
                HasSubstr("Transfer-Encoding: chunked"));
  }
  Client refused(port_);
  const std::string got = refused.ReadToClose();
  EXPECT_THAT(got, StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_THAT(got, EndsWith("\r\n\r\nserver busy: too many connections"));
  EXPECT_TRUE(refused.peer_closed());
  // Once one ends its place is free.
  streams[0]->Close();
  EXPECT_TRUE(SucceedsSoon([&] {
    Client next(port_);
    return Info(next);
  }));
}

TEST_F(ThreePlacesServerConcurrentTest, EveryRequestHandedOverAndBack) {
  // No lingering: each request of each client passes from the waiting
  // thread to a serving thread and back, with pipelined and split
  // requests among them.
  const std::string echo = Framed(StringMessage("hand"));
  const std::string post = GrpcPost("/Test/Echo", "application/grpc-web", echo);
  std::vector<std::string> failures(3);
  std::vector<std::thread> clients;
  for (int c = 0; c < 3; ++c) {
    clients.emplace_back([&, c] {
      Client client(port_);
      for (int i = 0; i < 30; ++i) {
        client.Clear();
        if (i % 3 == 0) {
          // Head and body apart.
          client.Send(post.substr(0, post.size() - 3));
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          client.Send(post.substr(post.size() - 3));
        } else {
          client.Send(post + "GET /info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        }
        const std::string want =
            i % 3 == 0 ? "grpc-status: 0" : R"({"ack":true})";
        if (client.ReadUntilContains(want).find(want) == std::string::npos) {
          failures[c] = "request " + std::to_string(i);
          return;
        }
      }
    });
  }
  for (std::thread& t : clients) t.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
}

// Eight places, of which streams may hold seven.
ServerLimits EightPlaces() {
  ServerLimits limits;
  limits.max_connections = 8;
  return limits;
}

class EightPlacesServerConcurrentTest : public ServerConcurrentTest {
 protected:
  EightPlacesServerConcurrentTest() : ServerConcurrentTest(EightPlaces()) {}
};

TEST_F(EightPlacesServerConcurrentTest, StreamsLeavePlacesForOtherCalls) {
  // Streams whose clients never read, but whose messages are too few to
  // fill any buffer: from here they look like streams read at once.
  std::vector<std::unique_ptr<Client>> streams;
  for (int i = 0; i < 7; ++i) {
    streams.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(streams.back()->Send(
        GrpcPost("/Test/Ticker", "application/grpc-web", Framed(""))));
    const std::string got = streams.back()->ReadUntilContains("\r\n\r\n");
    EXPECT_THAT(got, HasSubstr("Transfer-Encoding: chunked")) << i;
    EXPECT_THAT(got, Not(HasSubstr("grpc-status"))) << i;
  }
  // One more stream is refused; other calls are still served.
  Client eighth(port_);
  ASSERT_TRUE(
      eighth.Send(GrpcPost("/Test/Ticker", "application/grpc-web", Framed(""))));
  EXPECT_THAT(eighth.ReadUntilContains("grpc-message"),
              HasSubstr("grpc-status: 8\r\ngrpc-message: server busy: too "
                        "many streams\r\n"));
  // (The refused one keeps its place until it waits for its next request:
  // a newcomer may meet 503 before that, and tries again.)
  auto echo = [&] {
    Client other(port_);
    return other.Send(GrpcPost("/Test/Echo", "application/grpc-web",
                               Framed(StringMessage("still here")))) &&
           other.ReadUntilContains("grpc-status: 0").find("grpc-status: 0") !=
               std::string::npos;
  };
  for (int i = 0; i < 3; ++i) {
    bool served = false;
    for (int attempt = 0; attempt < 100 && !served; ++attempt) {
      served = echo();
      if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(served) << i;
  }
  // A stream's place comes back when it ends.
  streams.pop_back();
  auto stream_runs = [&] {
    Client again(port_);
    const std::string got =
        again.Send(GrpcPost("/Test/Ticker", "application/grpc-web",
                            Framed("")))
            ? again.ReadUntil([](const std::string& r) {
                return r.find("\r\n\r\n") != std::string::npos &&
                       r.size() > r.find("\r\n\r\n") + 16;
              })
            : "";
    return got.find("Transfer-Encoding: chunked") != std::string::npos &&
           got.find("grpc-status") == std::string::npos;
  };
  bool ran = false;
  for (int attempt = 0; attempt < 100 && !ran; ++attempt) {
    ran = stream_runs();
    if (!ran) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(ran);
}

TEST(ConnectionsForDescriptorLimitTest, LeavesAReserveAndTwoPerConnection) {
  EXPECT_EQ(ConnectionsForDescriptorLimit(1024), (1024u - 256) / 2);
  EXPECT_EQ(ConnectionsForDescriptorLimit(4096), (4096u - 256) / 2);
  EXPECT_EQ(ConnectionsForDescriptorLimit(1 << 20), kMaxConnections);
  EXPECT_EQ(ConnectionsForDescriptorLimit(100), 1u);
  EXPECT_EQ(ConnectionsForDescriptorLimit(-1), 1u);
}

TEST_F(ServerConcurrentTest, ListenFailsOnAPortInUse) {
  Server second(bridge_, router_);
  base::MaybeError error = second.Listen("127.0.0.1", port_);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text(), "listen tcp 127.0.0.1:" + std::to_string(port_) +
                               ": bind: " +
                               platform::test_support::AddressInUseText());
  Server bad(bridge_, router_);
  error = bad.Listen("127.0.0.1", 70000);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text(), "listen tcp: address 127.0.0.1:70000: invalid port");
}

}  // namespace
}  // namespace web
