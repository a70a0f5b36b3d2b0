/*
 * Checks refusals as text and as values, without a socket. One test serializes them with
 * RefusalBytes and looks for the parts of a complete answer, one reads the log and gRPC fields of
 * body refusals, and one maps read errors to statuses through UnreadableRefusal.
 */
#include "web/refusals.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <string>

namespace web {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(RefusalBytesTest, EachIsAWholeAnswerThatCloses) {
  struct Case {
    Refusal refusal;
    std::string status_line;
  };
  // The 413 row expects the phrase that the refusal sets as its own reason; the other rows expect
  // the library's phrases.
  const Case cases[] = {
      {TooManyConnections(), "HTTP/1.1 503 Service Unavailable\r\n"},
      {BudgetExhausted(), "HTTP/1.1 503 Service Unavailable\r\n"},
      {BadRequest(), "HTTP/1.1 400 Bad Request\r\n"},
      {HeadTimeout(), "HTTP/1.1 408 Request Timeout\r\n"},
      {NotLoopbackHost(), "HTTP/1.1 403 Forbidden\r\n"},
      {BodyTooLarge(Framing::kBinary, 5000, 4096),
       "HTTP/1.1 413 Request Entity Too Large\r\n"},
      {BodyTimeout(std::chrono::milliseconds(300)),
       "HTTP/1.1 408 Request Timeout\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status_line);
    const std::string bytes = RefusalBytes(c.refusal);
    EXPECT_THAT(bytes, StartsWith(c.status_line));
    // The CRLF on both sides makes a field match as a whole line. Date is left open at its end
    // because its value changes.
    EXPECT_THAT(bytes,
                HasSubstr("\r\nContent-Type: text/plain; charset=utf-8\r\n"));
    EXPECT_THAT(bytes, HasSubstr("\r\nConnection: close\r\n"));
    EXPECT_THAT(bytes, HasSubstr("\r\nDate: "));
    EXPECT_THAT(bytes, HasSubstr("\r\nX-Content-Type-Options: nosniff\r\n"));
    // Computed from the refusal's own body, so the wording can change without touching this test.
    EXPECT_THAT(bytes,
                HasSubstr("\r\nContent-Length: " +
                          std::to_string(c.refusal.body.size()) + "\r\n"));
    // The body must come right after the empty line and end the answer; stray bytes after it would
    // fail here.
    EXPECT_THAT(bytes, EndsWith("\r\n\r\n" + c.refusal.body));
  }
}

TEST(RefusalTest, BodyRefusalsNameTheirLimitsInTheLog) {
  EXPECT_EQ(BodyTooLarge(Framing::kBinary, 0, 4096).log_error,
            "request body over 4096 bytes");
  const Refusal late = BodyTimeout(std::chrono::milliseconds(300));
  EXPECT_EQ(late.log_error, "request body not received within 300 ms");
  // Asserted, not expected, because the next lines dereference the optional.
  ASSERT_TRUE(late.grpc);
  EXPECT_EQ(late.grpc->code, GrpcCode::kDeadlineExceeded);
  EXPECT_EQ(late.grpc->message, late.log_error);
  // Sent as HTTP to every kind of request.
  EXPECT_FALSE(NotLoopbackHost().grpc);
}

TEST(UnreadableRefusalTest, ByReadError) {
  struct Case {
    boost::system::error_code error;
    bool budget_refused;
    unsigned status;  // 0: no answer
  };
  // header_limit stands here twice: the budget flag alone turns its 431 into a 503.
  const Case cases[] = {
      {http::error::header_limit, false, 431},
      {http::error::bad_field, false, 400},
      {http::error::bad_chunk, false, 400},
      {http::error::buffer_overflow, true, 503},
      {http::error::header_limit, true, 503},
      // The client left, or the socket failed: no one to answer.
      {http::error::end_of_stream, false, 0},
      {http::error::partial_message, false, 0},
      {boost::asio::error::connection_reset, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.message());
    const auto refusal = UnreadableRefusal(c.error, c.budget_refused);
    if (c.status == 0) {
      EXPECT_FALSE(refusal);
      // Skips the status check, which would dereference an empty optional.
      continue;
    }
    ASSERT_TRUE(refusal);
    EXPECT_EQ(static_cast<unsigned>(refusal->status), c.status);
  }
}

}  // namespace
}  // namespace web
