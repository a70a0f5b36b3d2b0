#include "web/grpc_web.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "web/base64.h"
#include "web/web_test_util.h"

namespace web {
namespace {

using testing::FakeCallContext;
using testing::Framed;
using ::testing::HasSubstr;
using testing::RecordingChannel;
using testing::SplitFrames;
using ::testing::StartsWith;
using testing::StringMessage;

constexpr char kBinary[] = "application/grpc-web+proto";
constexpr char kText[] = "application/grpc-web-text";

HttpRequest Post(std::string target, std::string content_type,
                 std::string body) {
  HttpRequest req{http::verb::post, target, 11};
  req.set(http::field::content_type, content_type);
  req.body() = std::move(body);
  req.prepare_payload();
  return req;
}

std::string Trailer(int code, std::string_view message) {
  return "grpc-status: " + std::to_string(code) +
         "\r\ngrpc-message: " + std::string(message) + "\r\n";
}

class GrpcWebBridgeTest : public ::testing::Test {
 protected:
  // Serves `req` and returns the body bytes, base64-decoded for text.
  std::string Call(const HttpRequest& req) {
    channel_ = std::make_unique<RecordingChannel>();
    http::fields extra;
    extra.set("X-Extra", "1");
    HttpRequest served = req;
    bridge_.Serve(served, extra, ctx_, *channel_);
    std::string body;
    if (channel_->whole) {
      body = channel_->whole->body();
    } else {
      for (const auto& c : channel_->chunks) {
        body += FramingOf(req) == Framing::kText
                    ? Base64Decode(c).value_or("<bad base64>")
                    : c;
      }
      return body;
    }
    if (FramingOf(req) == Framing::kText) {
      return Base64Decode(body).value_or("<bad base64>");
    }
    return body;
  }

  testing::TestService service_;
  GrpcWebBridge bridge_{service_.service};
  FakeCallContext ctx_;
  std::unique_ptr<RecordingChannel> channel_;
};

TEST_F(GrpcWebBridgeTest, UnaryCallInBothFramings) {
  struct Case {
    const char* content_type;
    const char* response_type;
  };
  const Case cases[] = {
      {kBinary, "application/grpc-web+proto"},
      {"application/grpc-web", "application/grpc-web+proto"},
      {kText, "application/grpc-web-text+proto"},
      {"application/grpc-web-text+proto", "application/grpc-web-text+proto"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type);
    std::string frame = Framed(StringMessage("hi"));
    if (std::string_view(c.content_type).starts_with(kText)) {
      frame = Base64Encode(frame);
    }
    const std::string body = Call(Post("/Test/Echo", c.content_type, frame));
    ASSERT_TRUE(channel_->whole);
    const HttpResponse& res = *channel_->whole;
    EXPECT_EQ(res.result(), http::status::ok);
    EXPECT_EQ(res[http::field::content_type], c.response_type);
    EXPECT_EQ(res[http::field::vary], "Origin");
    EXPECT_EQ(res["X-Extra"], "1");
    EXPECT_EQ(res[http::field::access_control_expose_headers],
              "X-Extra, Content-Type, Vary");
    const auto frames = SplitFrames(body);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].flag, 0);
    EXPECT_EQ(frames[0].payload, StringMessage("hi"));
    EXPECT_EQ(frames[1].flag, 0x80);
    EXPECT_EQ(frames[1].payload, Trailer(0, ""));
  }
}

TEST_F(GrpcWebBridgeTest, RefusedRequestsAnswerWithStatusOnly) {
  const std::string five_bytes_short =
      Framed(StringMessage("hello"))
          .substr(0, Framed(StringMessage("hello")).size() - 5);
  struct Case {
    const char* name;
    std::string target;
    const char* content_type;
    std::string body;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {"unknown method", "/Test/Nope", kBinary, Framed(""), 12,
       "unknown method Nope for service Test"},
      {"unknown service", "/Other/Echo", kBinary, Framed(""), 12,
       "unknown method Echo for service Other"},
      {"malformed path", "/", kBinary, Framed(""), 12,
       "malformed method name: \"/\""},
      {"empty body", "/Test/Echo", kBinary, "", 13,
       "grpc: error unmarshalling request: request body holds no message "
       "frame"},
      {"truncated header", "/Test/Echo", kBinary, std::string("\0\0\0", 3), 13,
       "grpc: error unmarshalling request: frame header truncated: 3 of 5 "
       "bytes"},
      {"length larger than body", "/Test/Echo", kBinary, five_bytes_short, 13,
       "grpc: error unmarshalling request: frame declares 7 bytes but only 2 "
       "follow"},
      {"bytes after the frame", "/Test/Echo", kBinary, Framed("") + "xy", 13,
       "grpc: error unmarshalling request: 2 bytes follow the message frame"},
      {"compressed flag", "/Test/Echo", kBinary, Framed("", 1), 13,
       "grpc: error unmarshalling request: unsupported frame flag 0x01 "
       "(compressed messages are not accepted)"},
      {"trailer flag", "/Test/Echo", kBinary, Framed("", 0x80), 13,
       "grpc: error unmarshalling request: unsupported frame flag 0x80"},
      {"not protobuf", "/Test/Echo", kBinary, Framed("\xff\xff\xff"), 13,
       "grpc: error unmarshalling request: proto: cannot parse invalid "
       "wire-format data"},
      {"not base64", "/Test/Echo", kText, "AAAA!AAA", 13,
       "grpc: error unmarshalling request: illegal base64 data at input byte "
       "4"},
      {"base64 of a truncated frame", "/Test/Echo", kText,
       Base64Encode(five_bytes_short), 13,
       "grpc: error unmarshalling request: frame declares 7 bytes but only 2 "
       "follow"},
      {"declared length over the limit", "/Test/Echo", kBinary,
       std::string("\0\x00\x40\x00\x01", 5), 8,
       "grpc: received message larger than max (4194305 vs. 4194304)"},
      {"handler failure", "/Test/Fail", kBinary, Framed(""), 2,
       "100%25 bad%0D%0Anews %C3%A9"},
      {"handler throws", "/Test/Throw", kText, Base64Encode(Framed("")), 13,
       "internal failure in /Test/Throw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = Call(Post(c.target, c.content_type, c.body));
    ASSERT_TRUE(channel_->whole);
    EXPECT_EQ(channel_->whole->result(), http::status::ok);
    EXPECT_THAT(std::string((*channel_->whole)[http::field::content_type]),
                StartsWith(c.content_type == std::string(kText)
                               ? "application/grpc-web-text"
                               : "application/grpc-web+proto"));
    // The status travels in the trailer frame only: a second copy in the
    // headers would make clients report the error twice.
    EXPECT_EQ(channel_->whole->find("grpc-status"), channel_->whole->end());
    const auto frames = SplitFrames(body);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].flag, 0x80);
    EXPECT_EQ(frames[0].payload, Trailer(c.code, c.message));
  }
}

TEST_F(GrpcWebBridgeTest, LargestMessageIsAcceptedOneMoreByteIsNot) {
  // A BytesValue of n bytes encodes to 1 + 4 + n bytes for these sizes.
  google::protobuf::BytesValue big;
  big.set_value(std::string(kMaxRequestMessageBytes - 5, 'x'));
  std::string payload = big.SerializeAsString();
  ASSERT_EQ(payload.size(), kMaxRequestMessageBytes);
  GrpcService service;
  service.Register({"/Test/Size",
                    &google::protobuf::BytesValue::default_instance(),
                    &google::protobuf::Int64Value::default_instance(),
                    [](CallContext&, const google::protobuf::Message& req,
                       google::protobuf::Message& res) {
                      static_cast<google::protobuf::Int64Value&>(res).set_value(
                          static_cast<const google::protobuf::BytesValue&>(req)
                              .value()
                              .size());
                      return GrpcStatus{};
                    },
                    nullptr});
  GrpcWebBridge bridge(service);
  {
    RecordingChannel out;
    HttpRequest req = Post("/Test/Size", kBinary, Framed(payload));
    bridge.Serve(req, {}, ctx_, out);
    ASSERT_TRUE(out.whole);
    const auto frames = SplitFrames(out.whole->body());
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].payload, Trailer(0, ""));
  }
  {
    payload += 'x';
    RecordingChannel out;
    HttpRequest req = Post("/Test/Size", kBinary, Framed(payload));
    bridge.Serve(req, {}, ctx_, out);
    ASSERT_TRUE(out.whole);
    const auto frames = SplitFrames(out.whole->body());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload,
              Trailer(8,
                      "grpc: received message larger than max (4194305 vs. "
                      "4194304)"));
  }
}

TEST_F(GrpcWebBridgeTest, ServerStreamSendsHeadThenOneChunkPerFrame) {
  google::protobuf::Int64Value three;
  three.set_value(3);
  for (const char* type : {kBinary, kText}) {
    SCOPED_TRACE(type);
    std::string frame = Framed(three.SerializeAsString());
    if (type == std::string(kText)) frame = Base64Encode(frame);
    Call(Post("/Test/Count", type, frame));
    ASSERT_FALSE(channel_->whole);
    ASSERT_TRUE(channel_->head);
    EXPECT_EQ((*channel_->head)[http::field::vary], "Origin");
    EXPECT_EQ((*channel_->head)["X-Extra"], "1");
    ASSERT_EQ(channel_->chunks.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
      // Each chunk holds exactly one frame; in text framing each is base64
      // of its own, padding included.
      const std::string bytes =
          type == std::string(kText)
              ? Base64Decode(channel_->chunks[i]).value_or("")
              : channel_->chunks[i];
      const auto frames = SplitFrames(bytes);
      ASSERT_EQ(frames.size(), 1u);
      if (i < 3) {
        google::protobuf::Int64Value m;
        ASSERT_TRUE(m.ParseFromString(frames[0].payload));
        EXPECT_EQ(m.value(), static_cast<int64_t>(i));
      } else {
        EXPECT_EQ(frames[0].flag, 0x80);
        EXPECT_EQ(frames[0].payload, Trailer(0, ""));
      }
    }
    EXPECT_TRUE(channel_->ended);
  }
}

TEST_F(GrpcWebBridgeTest, StreamKeepsNoRequestBodyAndNoUnknownFields) {
  using google::protobuf::Int64Value;
  GrpcService service;
  bool released_first = false;
  bool unknown_left = true;
  int64_t value = 0;
  service.Register(
      {"/Test/Hold", &Int64Value::default_instance(),
       &Int64Value::default_instance(), nullptr,
       [&](CallContext&, const google::protobuf::Message& req, ServerWriter&) {
         released_first = ctx_.bodies_released.load() == 1;
         unknown_left = !req.GetReflection()->GetUnknownFields(req).empty();
         value = static_cast<const Int64Value&>(req).value();
         return GrpcStatus{};
       }});
  GrpcWebBridge bridge(service);
  // Field 1 (value 7), then a large field the message does not know.
  Int64Value known;
  known.set_value(7);
  std::string message = known.SerializeAsString();
  const std::string filler(100000, 'u');
  message += '\xfa';  // field 15, length-delimited
  message += '\x01';
  for (size_t n = filler.size();; n >>= 7) {
    message += static_cast<char>((n & 0x7f) | (n >= 0x80 ? 0x80 : 0));
    if (n < 0x80) break;
  }
  message += filler;
  for (const char* type : {kBinary, kText}) {
    SCOPED_TRACE(type);
    ctx_.bodies_released = 0;
    std::string frame = Framed(message);
    if (type == std::string(kText)) frame = Base64Encode(frame);
    HttpRequest req = Post("/Test/Hold", type, frame);
    RecordingChannel out;
    bridge.Serve(req, {}, ctx_, out);
    EXPECT_TRUE(out.ended);
    EXPECT_EQ(value, 7);
    EXPECT_TRUE(released_first);
    EXPECT_FALSE(unknown_left);
    EXPECT_EQ(req.body().capacity(), std::string().capacity());
  }
  // A unary call keeps its body: nothing runs after it that would need
  // the memory back.
  HttpRequest unary = Post("/Test/Echo", kBinary, Framed(StringMessage("x")));
  RecordingChannel out;
  bridge_.Serve(unary, {}, ctx_, out);
  EXPECT_EQ(ctx_.bodies_released.load(), 1);
}

// A message of `n` empty length-delimited fields numbered 15, unknown to
// the wrapper types: two bytes each on the wire, many times that parsed.
std::string EmptyUnknownFields(size_t n) {
  std::string message;
  for (size_t i = 0; i < n; ++i) message += std::string("\x7a\x00", 2);
  return message;
}

TEST_F(GrpcWebBridgeTest, DecodedFormsAreChargedBeforeTheyAreMade) {
  using google::protobuf::Int64Value;
  bool ran = false;
  GrpcService service;
  service.Register(
      {"/Test/Hold", &Int64Value::default_instance(),
       &Int64Value::default_instance(), nullptr,
       [&](CallContext&, const google::protobuf::Message&, ServerWriter&) {
         ran = true;
         return GrpcStatus{};
       }});
  service.Register({"/Test/Echo",
                    &google::protobuf::StringValue::default_instance(),
                    &google::protobuf::StringValue::default_instance(),
                    [&](CallContext&, const google::protobuf::Message&,
                        google::protobuf::Message&) {
                      ran = true;
                      return GrpcStatus{};
                    },
                    nullptr});
  GrpcWebBridge bridge(service);
  const std::string string_100k =
      Framed(StringMessage(std::string(100000, 's')));
  struct Case {
    const char* name;
    const char* path;
    const char* content_type;
    std::string body;
    size_t budget;
    std::string refusal;  // "" when the call runs
  };
  const Case cases[] = {
      {"a string within the budget", "/Test/Echo", kBinary, string_100k,
       200 << 10, ""},
      {"a string over the budget", "/Test/Echo", kBinary, string_100k, 90 << 10,
       "(the decoded request would take "},
      {"its text, decoded, over the budget", "/Test/Echo", kText,
       Base64Encode(string_100k), 90 << 10,
       "(the decoded request text would take "},
      {"its text, decoded and parsed, over the budget", "/Test/Echo", kText,
       Base64Encode(string_100k), 150 << 10,
       "(the decoded request would take "},
      // 20 kB on the wire, over 1 MB parsed.
      {"many small unknown fields", "/Test/Echo", kBinary,
       Framed(EmptyUnknownFields(10000)), 1 << 20,
       "(the decoded request would take "},
      {"many small unknown fields to a stream", "/Test/Hold", kBinary,
       Framed(EmptyUnknownFields(10000)), 1 << 20,
       "(the decoded request would take "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ran = false;
    ctx_.budget = c.budget;
    ctx_.peak = 0;
    HttpRequest req = Post(c.path, c.content_type, c.body);
    RecordingChannel out;
    bridge.Serve(req, {}, ctx_, out);
    EXPECT_EQ(ctx_.charged, 0u) << "given back when the call ends";
    if (c.refusal.empty()) {
      EXPECT_TRUE(ran);
      EXPECT_GE(ctx_.peak, 100000u);
      continue;
    }
    EXPECT_FALSE(ran);
    ASSERT_TRUE(out.whole) << "refused with the status alone";
    std::string body = out.whole->body();
    if (FramingOf(req) == Framing::kText) body = *Base64Decode(body);
    const auto frames = SplitFrames(body);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_THAT(frames[0].payload,
                StartsWith("grpc-status: 8\r\ngrpc-message: server busy: "
                           "request memory budget exhausted " +
                           c.refusal));
  }
}

TEST_F(GrpcWebBridgeTest, SerialisedMessagesAreOneFrameInOneChunk) {
  // Small and large (over the size that is sent without a copy) payloads,
  // in both framings: each is one message frame in a chunk of its own, with
  // the payload as given.
  for (size_t size : {size_t{10}, size_t{300} << 10}) {
    google::protobuf::StringValue m;
    m.set_value(std::string(size, 'p'));
    const std::string payload = m.SerializeAsString();
    service_.service.Register(
        {"/Test/Serialized", &google::protobuf::Int64Value::default_instance(),
         &google::protobuf::StringValue::default_instance(), nullptr,
         [&payload](CallContext&, const google::protobuf::Message&,
                    ServerWriter& writer) {
           EXPECT_TRUE(writer.SendSerialized(payload));
           return GrpcStatus{};
         }});
    for (const char* type : {kBinary, kText}) {
      SCOPED_TRACE(std::string(type) + " " + std::to_string(size));
      std::string frame = Framed("");
      if (type == std::string(kText)) frame = Base64Encode(frame);
      Call(Post("/Test/Serialized", type, frame));
      ASSERT_EQ(channel_->chunks.size(), 2u);
      const std::string bytes =
          type == std::string(kText)
              ? Base64Decode(channel_->chunks[0]).value_or("")
              : channel_->chunks[0];
      const auto frames = SplitFrames(bytes);
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(frames[0].flag, 0);
      EXPECT_TRUE(frames[0].payload == payload);
      EXPECT_TRUE(channel_->ended);
    }
  }
}

TEST_F(GrpcWebBridgeTest, StreamRequestThatCannotBeDecodedNeverStartsHandler) {
  Call(Post("/Test/Count", kBinary, "\0\0"));
  EXPECT_FALSE(channel_->head);
  ASSERT_TRUE(channel_->whole);
  EXPECT_EQ(SplitFrames(channel_->whole->body())[0].flag, 0x80);
}

TEST(GrpcWebDispatchRuleTest, OnlyPostWithGrpcWebContentType) {
  struct Case {
    http::verb method;
    const char* content_type;  // null: no header
    bool grpc_web;
  };
  const Case cases[] = {
      {http::verb::post, "application/grpc-web", true},
      {http::verb::post, "application/grpc-web+proto", true},
      {http::verb::post, "application/grpc-web-text", true},
      {http::verb::post, "application/grpc-web-text+proto", true},
      {http::verb::post, "application/grpc-webby", true},
      {http::verb::post, "application/grpc", false},
      {http::verb::post, "application/grpc+proto", false},
      {http::verb::post, "Application/grpc-web", false},
      {http::verb::post, "application/GRPC-WEB", false},
      {http::verb::post, nullptr, false},
      {http::verb::get, "application/grpc-web", false},
      {http::verb::put, "application/grpc-web", false},
      {http::verb::options, "application/grpc-web", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(http::to_string(c.method)) + " " +
                 (c.content_type ? c.content_type : "(none)"));
    HttpRequest req{c.method, "/Service/Compress", 11};
    if (c.content_type) req.set(http::field::content_type, c.content_type);
    EXPECT_EQ(IsGrpcWebRequest(req), c.grpc_web);
  }
  // Only the first Content-Type value counts.
  HttpRequest req{http::verb::post, "/Service/Compress", 11};
  req.insert(http::field::content_type, "text/plain");
  req.insert(http::field::content_type, "application/grpc-web");
  EXPECT_FALSE(IsGrpcWebRequest(req));
}

TEST(GrpcWebFramingTest, PercentEncodesControlNonAsciiAndPercent) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain text: ok ~", "plain text: ok ~"},
      {"50%", "50%25"},
      {"a\tb\nc", "a%09b%0Ac"},
      {"\x7f\x80\xff", "%7F%80%FF"},
      {"FORMAT_NOT_SUPPORTED", "FORMAT_NOT_SUPPORTED"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(PercentEncode(in), out);
}

TEST(GrpcWebFramingTest, BodyLimitsCoverTheLargestMessage) {
  EXPECT_EQ(MaxBodyBytes(Framing::kBinary), 4194304u + 5);
  std::string largest(4194304 + 5, '\0');
  EXPECT_EQ(Base64Encode(largest).size(), MaxBodyBytes(Framing::kText));
}
}  // namespace
}  // namespace web
