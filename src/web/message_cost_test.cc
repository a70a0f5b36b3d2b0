#include "web/message_cost.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/field_mask.pb.h>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace web {
namespace {

using google::protobuf::Message;

// The wire bytes of a message of type T that `fill` fills, followed by
// `extra` (fields T does not know, say).
template <typename T>
std::function<std::string()> Wire(std::function<void(T&)> fill,
                                  std::string extra = "") {
  return [fill, extra] {
    T m;
    fill(m);
    return m.SerializeAsString() + extra;
  };
}

std::string Repeat(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out.append(piece);
  return out;
}

TEST(EstimateParsedBytesTest, CoversWhatTheParseHoldsAndNotFarMore) {
  using google::protobuf::FieldMask;
  using google::protobuf::Int64Value;
  using google::protobuf::SourceCodeInfo;
  using google::protobuf::StringValue;
  struct Case {
    const char* name;
    const Message& prototype;
    std::function<std::string()> wire;
  };
  const Case cases[] = {
      {"empty", Int64Value::default_instance(), Wire<Int64Value>([](auto&) {})},
      {"one scalar", Int64Value::default_instance(),
       Wire<Int64Value>([](auto& m) { m.set_value(-1); })},
      {"a short string", StringValue::default_instance(),
       Wire<StringValue>([](auto& m) { m.set_value("abc"); })},
      {"a long string", StringValue::default_instance(),
       Wire<StringValue>(
           [](auto& m) { m.set_value(std::string(100000, 'x')); })},
      {"many one-byte strings", FieldMask::default_instance(),
       Wire<FieldMask>([](auto& m) {
         for (int i = 0; i < 100000; ++i) m.add_paths("a");
       })},
      {"many long strings", FieldMask::default_instance(),
       Wire<FieldMask>([](auto& m) {
         for (int i = 0; i < 1000; ++i) m.add_paths(std::string(200, 'p'));
       })},
      // Packed int32 path, repeated messages, strings in them.
      {"nested messages with packed varints",
       SourceCodeInfo::default_instance(), Wire<SourceCodeInfo>([](auto& m) {
         for (int i = 0; i < 1000; ++i) {
           auto* location = m.add_location();
           for (int k = 0; k < 50; ++k) location->add_path(k);
           location->set_leading_comments("comment");
         }
       })},
      {"one location of many packed one-byte varints",
       SourceCodeInfo::default_instance(), Wire<SourceCodeInfo>([](auto& m) {
         auto* location = m.add_location();
         for (int k = 0; k < 200000; ++k) location->add_path(1);
       })},
      // Field 15, as a varint and empty: unknown to the wrapper.
      {"many unknown varints", Int64Value::default_instance(),
       Wire<Int64Value>([](auto&) {}, Repeat("\x78\x01", 50000))},
      {"many empty unknown strings", StringValue::default_instance(),
       Wire<StringValue>([](auto&) {},
                         Repeat(std::string_view("\x7a\x00", 2), 50000))},
      // A known field in a wire type it does not have is kept as unknown.
      {"a scalar field sent as bytes", Int64Value::default_instance(),
       Wire<Int64Value>([](auto&) {},
                        Repeat(std::string_view("\x0a\x00", 2), 50000))},
      {"an unknown group of varints", Int64Value::default_instance(),
       Wire<Int64Value>([](auto&) {},
                        "\x7b" + Repeat("\x08\x01", 20000) + "\x7c")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wire = c.wire();
    std::unique_ptr<Message> parsed(c.prototype.New());
    ASSERT_TRUE(parsed->ParseFromString(wire));
    const size_t used = parsed->SpaceUsedLong();
    const size_t estimate = EstimateParsedBytes(c.prototype, wire);
    EXPECT_GE(estimate, used);
    // Conservative, but not so far above that ordinary requests would be
    // refused for what they do not take.
    EXPECT_LE(estimate, 4 * used + 1024) << used;
  }
}

TEST(EstimateParsedBytesTest, MalformedDataCountsWhatComesBeforeIt) {
  // The parse stops at the first malformed element; so does the count.
  google::protobuf::FieldMask m;
  for (int i = 0; i < 1000; ++i) m.add_paths("a");
  const std::string good = m.SerializeAsString();
  const size_t whole = EstimateParsedBytes(
      google::protobuf::FieldMask::default_instance(), good);
  for (const std::string& bad :
       {good + "\x0a\xff", good + "\x0f", good + std::string(1, '\0'),
        good + "\x0a\x05ab"}) {
    EXPECT_EQ(EstimateParsedBytes(
                  google::protobuf::FieldMask::default_instance(), bad),
              whole);
  }
}

}  // namespace
}  // namespace web
