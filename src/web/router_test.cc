#include "web/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "web/log_text.h"
#include "web/routes.h"
#include "web/web_test_util.h"

namespace web {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

HttpRequest Request(http::verb method, std::string target) {
  HttpRequest req{method, target, 11};
  return req;
}

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    AddRoutes(router_);
    router_.Get("/image/:id/:type", [this](RouteContext& ctx) {
      seen_id_ = ctx.Param("id");
      seen_type_ = ctx.Param("type");
      ctx.response().body() = "image";
    });
    router_.Get("/boom", [](RouteContext& ctx) {
      ctx.response().body() = "half written";
      throw std::runtime_error("kaput");
    });
    router_.SetLogSinkForTesting(
        [this](std::string_view line) { log_.emplace_back(line); });
  }

  Router router_{/*verbose=*/false};
  std::vector<std::string> log_;
  std::string seen_id_, seen_type_;
};

TEST_F(RouterTest, AnswersByMethodAndPath) {
  struct Case {
    http::verb method;
    const char* target;
    unsigned status;
    const char* content_type;
    const char* body;
    const char* location;
  };
  const char* k404 = "404 page not found";
  const Case cases[] = {
      {http::verb::get, "/info", 200, "application/json; charset=utf-8",
       R"({"ack":true})", ""},
      {http::verb::get, "/info?x=1", 200, "application/json; charset=utf-8",
       R"({"ack":true})", ""},
      {http::verb::get, "/in%66o", 200, "application/json; charset=utf-8",
       R"({"ack":true})", ""},
      {http::verb::head, "/info", 404, "text/plain", k404, ""},
      {http::verb::options, "/info", 404, "text/plain", k404, ""},
      {http::verb::post, "/info", 404, "text/plain", k404, ""},
      {http::verb::options, "/Service/Compress", 404, "text/plain", k404, ""},
      {http::verb::post, "/Service/Compress", 404, "text/plain", k404, ""},
      {http::verb::get, "/", 404, "text/plain", k404, ""},
      {http::verb::get, "/nothing", 404, "text/plain", k404, ""},
      {http::verb::get, "/INFO", 404, "text/plain", k404, ""},
      {http::verb::get, "/info/x", 404, "text/plain", k404, ""},
      {http::verb::get, "/image/1", 404, "text/plain", k404, ""},
      {http::verb::get, "/image//thumbnail", 404, "text/plain", k404, ""},
      // Trailing slash: GET is redirected to the route, others are not.
      {http::verb::get, "/info/", 301, "text/html; charset=utf-8",
       "<a href=\"/info\">Moved Permanently</a>.\n\n", "/info"},
      {http::verb::get, "/info/?a=b", 301, "text/html; charset=utf-8",
       "<a href=\"/info?a=b\">Moved Permanently</a>.\n\n", "/info?a=b"},
      {http::verb::get, "/image/7/thumbnail/", 301, "text/html; charset=utf-8",
       "<a href=\"/image/7/thumbnail\">Moved Permanently</a>.\n\n",
       "/image/7/thumbnail"},
      {http::verb::post, "/info/", 404, "text/plain", k404, ""},
      {http::verb::head, "/info/", 404, "text/plain", k404, ""},
      {http::verb::get, "/info//", 404, "text/plain", k404, ""},
      // The location comes from the decoded path, escaped again.
      {http::verb::get, "/info%2F", 301, "text/html; charset=utf-8",
       "<a href=\"/info\">Moved Permanently</a>.\n\n", "/info"},
      {http::verb::get, "/image/a%0D%0Ab%3F%25/x/", 301,
       "text/html; charset=utf-8",
       "<a href=\"/image/a%0D%0Ab%3F%25/x\">Moved Permanently</a>.\n\n",
       "/image/a%0D%0Ab%3F%25/x"},
      // Absolute-form targets are routed by their path.
      {http::verb::get, "http://127.0.0.1:8080/info", 200,
       "application/json; charset=utf-8", R"({"ack":true})", ""},
      {http::verb::get, "HTTP://localhost/info?x=1", 200,
       "application/json; charset=utf-8", R"({"ack":true})", ""},
      {http::verb::get, "http://127.0.0.1:8080/info/?a=b", 301,
       "text/html; charset=utf-8",
       "<a href=\"/info?a=b\">Moved Permanently</a>.\n\n", "/info?a=b"},
      {http::verb::get, "http://127.0.0.1:8080", 404, "text/plain", k404, ""},
      {http::verb::get, "http://127.0.0.1:8080?x", 404, "text/plain", k404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + c.target);
    const HttpResponse res =
        router_.Respond(Request(c.method, c.target), nullptr);
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res[http::field::content_type], c.content_type);
    EXPECT_EQ(res.body(), c.body);
    EXPECT_EQ(res[http::field::location], c.location);
    EXPECT_EQ(res.find(http::field::access_control_allow_origin), res.end());
  }
}

TEST_F(RouterTest, PathParametersArePercentDecoded) {
  const HttpResponse res = router_.Respond(
      Request(http::verb::get, "/image/42/thumb%20nail"), nullptr);
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(seen_id_, "42");
  EXPECT_EQ(seen_type_, "thumb nail");
}

TEST_F(RouterTest, FailureGuardAnswers500AndKeepsServing) {
  testing::RecordingChannel out;
  router_.Serve(Request(http::verb::get, "/boom"), "127.0.0.1", out);
  ASSERT_TRUE(out.whole);
  EXPECT_EQ(out.whole->result_int(), 500u);
  EXPECT_EQ(out.whole->body(), "");
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_THAT(log_[0], HasSubstr("| 500 |"));
  EXPECT_THAT(log_[0], HasSubstr("error: kaput"));

  testing::RecordingChannel next;
  router_.Serve(Request(http::verb::get, "/info"), "127.0.0.1", next);
  ASSERT_TRUE(next.whole);
  EXPECT_EQ(next.whole->result_int(), 200u);
}

TEST_F(RouterTest, LogsOneLinePerRequestFoundOrNot) {
  testing::RecordingChannel out;
  router_.Serve(Request(http::verb::get, "/info"), "127.0.0.1", out);
  router_.Serve(Request(http::verb::head, "/info"), "127.0.0.1", out);
  router_.Serve(Request(http::verb::get, "/info/"), "::1", out);
  ASSERT_EQ(log_.size(), 3u);
  const std::regex line(
      R"re(\[WEB\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \| (\d{3}) \| +[0-9.]+(ns|µs|ms|s) \| +(\S+) \| (\S+) +"(\S+)"\n)re");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(log_[0], m, line)) << log_[0];
  EXPECT_EQ(m[1], "200");
  EXPECT_EQ(m[3], "127.0.0.1");
  EXPECT_EQ(m[4], "GET");
  EXPECT_EQ(m[5], "/info");
  ASSERT_TRUE(std::regex_match(log_[1], m, line)) << log_[1];
  EXPECT_EQ(m[1], "404");
  EXPECT_EQ(m[4], "HEAD");
  ASSERT_TRUE(std::regex_match(log_[2], m, line)) << log_[2];
  EXPECT_EQ(m[1], "301");
  EXPECT_EQ(m[3], "::1");
}

TEST(RequestLogTest, ColumnsAndColours) {
  const std::string plain =
      FormatRequestLogLine(0, 404, std::chrono::microseconds(1500), "127.0.0.1",
                           "GET", "/x", {}, false);
  // Status in 3 columns, latency right-aligned in 13, client right-aligned
  // in 15, method left-aligned in 7.
  EXPECT_THAT(plain, HasSubstr(" | 404 |         1.5ms |       127.0.0.1 | "
                               "GET      \"/x\"\n"));
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  const std::string coloured =
      FormatRequestLogLine(0, 200, std::chrono::nanoseconds(10), "127.0.0.1",
                           "POST", "/x", {"one", "two"}, true);
  EXPECT_THAT(coloured, HasSubstr("\x1b[97;42m 200 \x1b[0m"));
  EXPECT_THAT(coloured, HasSubstr("\x1b[97;46m POST    \x1b[0m"));
  EXPECT_THAT(coloured, HasSubstr("\"/x\" | error: one | error: two\n"));
}

TEST(RequestLogTest, RequestValuesAreEscapedAndCut) {
  // A path that would forge a second line, coloured red, and a method and
  // client far longer than a log line needs.
  const std::string line = FormatRequestLogLine(
      0, 404, std::chrono::nanoseconds(1), std::string(300, 'c'),
      std::string(300, 'M'),
      "/image/4/\n\x1b[31mFAKE LOG LINE" + std::string(1000, 'p'), {"why"},
      false);
  EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
  EXPECT_THAT(line, HasSubstr("\"/image/4/\\x0a\\x1b[31mFAKE LOG LINEppp"));
  EXPECT_THAT(line, HasSubstr("p...(+"));
  EXPECT_THAT(line, HasSubstr(std::string(256, 'M') + "...(+44 bytes)"));
  EXPECT_THAT(line, HasSubstr(std::string(256, 'c') + "...(+44 bytes)"));
  EXPECT_THAT(line, EndsWith(" bytes)\" | error: why\n"));
  EXPECT_LT(line.size(), 1000u);
}

TEST(LogTextTest, EscapesControlsAndInvalidBytesAndCuts) {
  const std::pair<std::string, std::string> cases[] = {
      {"/info", "/info"},
      {"", ""},
      {"a\nb\rc\td", "a\\x0ab\\x0dc\\x09d"},
      {std::string("nul\0", 4), "nul\\x00"},
      {"esc\x1b[2J del\x7f", "esc\\x1b[2J del\\x7f"},
      {"back\\slash", "back\\\\slash"},
      // UTF-8 stays; its C1 controls (CSI is U+009B) and broken bytes do not.
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
      {"csi\xc2\x9b"
       "31m",
       "csi\\xc2\\x9b31m"},
      {"lone\x9b high\xff", "lone\\x9b high\\xff"},
      {"cut\xe2\x82", "cut\\xe2\\x82"},
      {"overlong\xc0\xaf", "overlong\\xc0\\xaf"},
      {"surrogate\xed\xa0\x80", "surrogate\\xed\\xa0\\x80"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(LogText(in), want) << in;
  }
  // Cut at the limit, never inside an escape or a character.
  EXPECT_EQ(LogText(std::string(300, 'x'), 10), "xxxxxxxxxx...(+290 bytes)");
  EXPECT_EQ(LogText("abcdefg\n", 10), "abcdefg...(+1 bytes)");
  EXPECT_EQ(LogText("abcdefgh\xc3\xa9", 9), "abcdefgh...(+2 bytes)");
}

TEST(RequestLogTest, LatencyText) {
  using std::chrono::nanoseconds;
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0ns"},
      {999, "999ns"},
      {1000, "1µs"},
      {1500, "1.5µs"},
      {123456, "123.456µs"},
      {1000000, "1ms"},
      {2500000, "2.5ms"},
      {1234567890, "1.23456789s"},
      {3000000000, "3s"},
  };
  for (const auto& [ns, text] : cases) {
    EXPECT_EQ(FormatLatency(nanoseconds(ns)), text);
  }
}

}  // namespace
}  // namespace web
