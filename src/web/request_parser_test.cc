#include "web/request_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace web {
namespace {

using boost::beast::error_code;

// Feeds `bytes` to a parser in one piece; returns the error (need_more
// when the request is not complete) and how many bytes it used.
std::pair<error_code, size_t> Put(RequestParser& parser,
                                  std::string_view bytes) {
  error_code ec;
  const size_t used =
      parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  return {ec, used};
}

std::string Fields(int n, std::string_view line) {
  std::string out;
  for (int i = 0; i < n; ++i) out.append(line);
  return out;
}

TEST(RequestParserTest, HeadLimitsAnswer431NotAnException) {
  struct Case {
    const char* name;
    std::string head;
    bool refused;
  };
  const Case cases[] = {
      {"fields at the limit", "GET / HTTP/1.1\r\n" + Fields(10, "a: b\r\n"),
       false},
      {"one field too many", "GET / HTTP/1.1\r\n" + Fields(11, "a: b\r\n"),
       true},
      {"empty fields count", "GET / HTTP/1.1\r\n" + Fields(11, "a:\r\n"), true},
      {"a 70 KiB value",
       "GET / HTTP/1.1\r\nX-Big: " + std::string(70 << 10, 'v') + "\r\n", true},
      {"a 70 KiB name",
       "GET / HTTP/1.1\r\n" + std::string(70 << 10, 'n') + ": v\r\n", true},
      {"a 70 KiB target",
       "GET /" + std::string(70 << 10, 't') + " HTTP/1.1\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryBudget budget(64 << 20);
    ConnectionCharge charge(budget, 0);
    RequestHold hold(charge);
    RequestParser parser(hold, 10);
    parser.header_limit(1 << 20);  // the field rules alone
    const auto [ec, used] = Put(parser, c.head + "\r\n");
    if (c.refused) {
      EXPECT_EQ(ec, http::error::header_limit);
    } else {
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_TRUE(parser.is_done());
      EXPECT_EQ(std::distance(parser.get().begin(), parser.get().end()), 10);
    }
  }
}

// Feeds `bytes` in pieces of `piece` bytes, as reads bring them: what the
// parser has not used waits for the next piece. Returns the first error
// other than need_more, or need_more.
error_code PutInPieces(RequestParser& parser, std::string_view bytes,
                       size_t piece) {
  std::string pending;
  error_code ec;
  for (size_t at = 0; at < bytes.size() && !parser.is_header_done();
       at += piece) {
    pending.append(bytes.substr(at, piece));
    const size_t used =
        parser.put(boost::asio::buffer(pending.data(), pending.size()), ec);
    pending.erase(0, used);
    if (ec && ec != http::error::need_more) return ec;
  }
  return ec;
}

TEST(RequestParserTest, HeadRulesHoldHoweverTheBytesArrive) {
  constexpr size_t kLimit = 4096;
  // A head of exactly `n` bytes, its final empty line included.
  auto head_of = [](size_t n) {
    const std::string start = "GET / HTTP/1.1\r\nHost: h\r\nX-Pad: ";
    return start + std::string(n - start.size() - 4, 'p') + "\r\n\r\n";
  };
  struct Case {
    const char* name;
    std::string head;
    error_code expect;
  };
  const Case cases[] = {
      {"exactly the limit", head_of(kLimit), {}},
      {"one byte over", head_of(kLimit + 1), http::error::header_limit},
      // Lines that each stay short, adding up to more than the limit.
      {"many short lines over",
       "GET / HTTP/1.1\r\n" +
           Fields(90, "X-Field: " + std::string(40, 'f') + "\r\n") + "\r\n",
       http::error::header_limit},
      {"folded line", "GET / HTTP/1.1\r\nHost: h\r\nX-A: a\r\n b\r\n\r\n",
       http::error::bad_value},
      {"folded with a tab", "GET / HTTP/1.1\r\nX-A:\r\n\tb\r\nHost: h\r\n\r\n",
       http::error::bad_value},
      {"a value with spaces",
       "GET / HTTP/1.1\r\nHost: h\r\nX-A: a  b \r\n\r\n",
       {}},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{1}, size_t{7}, size_t{1000}, c.head.size()}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " +
                   std::to_string(piece));
      MemoryBudget budget(64 << 20);
      ConnectionCharge charge(budget, 0);
      RequestHold hold(charge);
      RequestParser parser(hold, 100);
      parser.header_limit(kLimit);
      const error_code ec = PutInPieces(parser, c.head, piece);
      if (c.expect) {
        EXPECT_EQ(ec, c.expect) << ec.message();
      } else {
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_TRUE(parser.is_done());
      }
    }
  }
}

TEST(RequestParserTest, ParsedHeadIsChargedToTheConnection) {
  MemoryBudget budget(64 << 20);
  ConnectionCharge charge(budget, 0);
  {
    RequestHold hold(charge);
    RequestParser parser(hold, 100);
    const std::string head = "GET /info HTTP/1.1\r\n" + Fields(50, "a:\r\n") +
                             "X-Long: " + std::string(1000, 'l') + "\r\n\r\n";
    ASSERT_FALSE(Put(parser, head).first);
    // Each empty field costs its element, not just its four bytes.
    EXPECT_GE(hold.held(), 52 * RequestParser::kFieldOverhead + 1000 + 50);
    EXPECT_EQ(budget.used(), hold.held());
    HttpRequest request = parser.release();
    EXPECT_EQ(request.target(), "/info");
    EXPECT_EQ(request["X-Long"].size(), 1000u);
  }
  EXPECT_EQ(charge.held(), 0u);
  EXPECT_EQ(budget.used(), 0u);
}

TEST(RequestParserTest, BodyIsChargedAsItArrives) {
  MemoryBudget budget(64 << 20);
  ConnectionCharge charge(budget, 0);
  RequestHold hold(charge);
  RequestParser parser(hold, 100);
  parser.eager(true);
  const std::string head =
      "POST /x HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n";
  auto [ec, used] = Put(parser, head);
  ASSERT_EQ(used, head.size());
  const size_t after_head = hold.held();
  std::tie(ec, used) = Put(parser, std::string(1000, 'b'));
  EXPECT_EQ(used, 1000u);
  // Announced a mebibyte, sent a kilobyte: a kilobyte is held.
  EXPECT_EQ(hold.held() - after_head, 1000u);
  EXPECT_EQ(parser.body_held(), 1000u);
  // Its storage came in one piece: never copied while it grows.
  const char* storage = parser.get().body().data();
  std::tie(ec, used) = Put(parser, std::string((1 << 20) - 1000, 'b'));
  EXPECT_TRUE(parser.is_done());
  EXPECT_EQ(parser.body_held(), 1u << 20);
  EXPECT_EQ(parser.get().body().size(), 1u << 20);
  EXPECT_EQ(parser.get().body().data(), storage);
}

TEST(RequestParserTest, ChunkedBodyIsChargedAsItArrivesNotAsAnnounced) {
  MemoryBudget budget(64 << 20);
  ConnectionCharge charge(budget, 0);
  RequestHold hold(charge);
  RequestParser parser(hold, 100);
  parser.eager(true);
  Put(parser,
      "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
      "100000\r\n" +
          std::string(100, 'c'));
  EXPECT_EQ(parser.body_held(), 100u);
}

TEST(RequestParserTest, BodyBeyondTheBudgetStopsTheParse) {
  MemoryBudget budget(64 << 10);
  ConnectionCharge charge(budget, 0);
  RequestHold hold(charge);
  RequestParser parser(hold, 100);
  parser.eager(true);
  Put(parser, "POST /x HTTP/1.1\r\nContent-Length: 200000\r\n\r\n");
  error_code ec;
  size_t total = 0;
  const std::string piece(4096, 'b');
  while (!ec && total < 200000) {
    std::tie(ec, std::ignore) = Put(parser, piece);
    total += piece.size();
  }
  EXPECT_EQ(ec, http::error::buffer_overflow);
  EXPECT_TRUE(charge.refused());
  EXPECT_LE(budget.used(), budget.capacity());
}

}  // namespace
}  // namespace web
