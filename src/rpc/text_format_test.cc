#include "rpc/text_format.h"

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "rpc/rpc.pb.h"

namespace rpc {
namespace {

using google::protobuf::Message;

template <typename T, typename Fill>
std::shared_ptr<const Message> Make(Fill fill) {
  auto message = std::make_shared<T>();
  fill(*message);
  return message;
}

struct Case {
  const char* name;
  std::shared_ptr<const Message> message;
  std::string want;
};

TEST(CompactTextTest, EveryMessageType) {
  const Case cases[] = {
      {"empty request", Make<EmptyRequest>([](auto&) {}), ""},
      {"start event prints only the id",
       Make<CompressProgressResponse>([](auto& m) {
         m.set_id(7);
         m.set_status(CompressProgressResponse::START);
       }),
       "id:7 "},
      {"success event", Make<CompressProgressResponse>([](auto& m) {
         m.set_id(18446744073709551615ull);
         m.set_status(CompressProgressResponse::SUCCESS);
         m.set_compressed_size(1234);
       }),
       "id:18446744073709551615 status:SUCCESS compressed_size:1234 "},
      {"failure event", Make<CompressProgressResponse>([](auto& m) {
         m.set_id(2);
         m.set_status(CompressProgressResponse::FAILED);
         m.set_error("COMPRESS_LARGER");
       }),
       "id:2 status:FAILED error:\"COMPRESS_LARGER\" "},
      {"sync response, all fields", Make<CompressSyncResponse>([](auto& m) {
         m.set_status(CompressSyncResponse::FAILED);
         m.set_compressed_size(-1);
         m.set_compressed_path("/tmp/a.webp");
         m.set_type("png");
         m.set_error("bad");
       }),
       "status:FAILED compressed_size:-1 compressed_path:\"/tmp/a.webp\" "
       "type:\"png\" error:\"bad\" "},
      {"sync response, success is not printed",
       Make<CompressSyncResponse>([](auto& m) {
         m.set_status(CompressSyncResponse::SUCCESS);
         m.set_type("jpg");
       }),
       "type:\"jpg\" "},
      {"include request", Make<IncludeRequest>([](auto& m) {
         m.add_paths("/a");
         m.add_paths("");
         m.add_paths("/b");
       }),
       "paths:\"/a\" paths:\"\" paths:\"/b\" "},
      {"task image info", Make<TaskImageInfo>([](auto& m) {
         m.set_id(1);
         m.set_path("/x/y.png");
         m.set_original_size(100);
         m.set_compressed_size(50);
       }),
       "id:1 path:\"/x/y.png\" original_size:100 compressed_size:50 "},
      {"include progress with nested images",
       Make<IncludeProgressResponse>([](auto& m) {
         m.set_included(2);
         m.set_sample_name("b.gif");
         m.set_done(true);
         m.add_images()->set_id(1);
         m.add_images();  // an all-zero element still prints
       }),
       "included:2 sample_name:\"b.gif\" done:true images:<id:1 > images:<> "},
      {"include progress, false and zero are not printed",
       Make<IncludeProgressResponse>([](auto& m) { m.set_done(false); }), ""},
      {"options use the schema's own spelling",
       Make<CompressOptions>([](auto& m) {
         m.set_output_dir("out");
         m.set_format("webp_lossy");
         m.set_targetsize(1000);
         m.set_targetwidth(10);
         m.set_targetheight(20);
       }),
       "output_dir:\"out\" format:\"webp_lossy\" targetSize:1000 "
       "targetWidth:10 targetHeight:20 "},
      {"compress request with empty options",
       Make<CompressRequest>([](auto& m) {
         m.add_ids(3);
         m.mutable_options();
       }),
       "ids:3 options:<> "},
      {"compress request without options",
       Make<CompressRequest>([](auto& m) { m.add_ids(3); }), "ids:3 "},
      {"compress request, nested fields each end in a blank",
       Make<CompressRequest>([](auto& m) {
         m.mutable_options()->set_format("webp_lossless");
         m.mutable_options()->set_targetsize(5);
       }),
       "options:<format:\"webp_lossless\" targetSize:5 > "},
      {"sync request", Make<CompressSyncRequest>([](auto& m) {
         m.set_path("a.jpg");
         m.mutable_options()->set_output_dir("o");
       }),
       "path:\"a.jpg\" options:<output_dir:\"o\" > "},
      {"success response",
       Make<SuccessResponse>([](auto& m) { m.set_success(true); }),
       "success:true "},
      {"ids request", Make<IdsRequest>([](auto& m) {
         m.add_ids(3);
         m.add_ids(4);
       }),
       "ids:3 ids:4 "},
      {"ids request, a zero element is printed",
       Make<IdsRequest>([](auto& m) { m.add_ids(0); }), "ids:0 "},
      {"tick", Make<Tick>([](auto& m) { m.set_timestamp(1700000000); }),
       "timestamp:1700000000 "},
      {"negative tick", Make<Tick>([](auto& m) { m.set_timestamp(-5); }),
       "timestamp:-5 "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompactText(*c.message), c.want) << c.name;
    // The line is valid text format: the standard parser reads it back.
    std::unique_ptr<Message> back(c.message->New());
    ASSERT_TRUE(
        google::protobuf::TextFormat::ParseFromString(c.want, back.get()))
        << c.name;
    EXPECT_TRUE(
        google::protobuf::util::MessageDifferencer::Equals(*c.message, *back))
        << c.name;
  }
}

TEST(CompactTextTest, StringEscapes) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain 'text' ~", "\"plain 'text' ~\""},
      {"tab\tlf\ncr\r", "\"tab\\tlf\\ncr\\r\""},
      {"quote\" backslash\\", "\"quote\\\" backslash\\\\\""},
      {std::string("nul\0bel\a", 8), "\"nul\\000bel\\007\""},
      {"del\x7f", "\"del\\177\""},
      // UTF-8 and stray high bytes alike go out byte by byte in octal.
      {"caf\xc3\xa9", "\"caf\\303\\251\""},
      {"\xff", "\"\\377\""},
  };
  for (const auto& c : cases) {
    IncludeRequest request;
    request.add_paths(c.in);
    EXPECT_EQ(CompactText(request), "paths:" + c.want + " ") << c.in;
    // Bytes that are not UTF-8 fail the standard parser's string check, so
    // the read-back is only for valid text.
    if (c.in != "\xff") {
      IncludeRequest back;
      ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
          CompactText(request), &back));
      EXPECT_EQ(back.paths(0), c.in);
    }
  }
}

TEST(CompactTextTest, EnumNumberWithoutNamePrintsTheNumber) {
  CompressProgressResponse event;
  event.set_status(static_cast<CompressProgressResponse::Status>(9));
  EXPECT_EQ(CompactText(event), "status:9 ");
}

TEST(CompactTextTest, UnknownFieldsAreNotPrinted) {
  IdsRequest request;
  // ids 3 and an undeclared field 9 (varint 1).
  ASSERT_TRUE(request.ParseFromString(std::string("\x08\x03\x48\x01", 4)));
  EXPECT_EQ(CompactText(request), "ids:3 ");
}

TEST(RequestLineTest, WordBlankTextLineFeed) {
  IdsRequest restore;
  restore.add_ids(3);
  restore.add_ids(4);
  EXPECT_EQ(RequestLine("Restore", restore), "Restore ids:3 ids:4 \n");

  CompressRequest compress;
  compress.mutable_options();
  EXPECT_EQ(RequestLine("Compress", compress), "Compress options:<> \n");

  EXPECT_EQ(RequestLine("Remove", IdsRequest()), "Remove \n");
}

TEST(RequestLineTest, LongTextIsCutSayingHowMuchWasLeftOut) {
  IdsRequest many;  // "ids:1 " six bytes each
  for (int i = 0; i < 1000000; ++i) many.add_ids(1);
  IdsRequest at_limit;
  for (int i = 0; i < 10; ++i) at_limit.add_ids(1);
  IncludeRequest long_path;  // quoted, with escapes that are cut too
  long_path.add_paths(std::string(10000, '\n'));
  struct Case {
    const char* name;
    const google::protobuf::Message& message;
    size_t max_text;
    std::string want;  // the line, or its start and end around "~"
  };
  const Case cases[] = {
      {"a million ids", many, 4096,
       // 4096 is 682 ids and four bytes.
       "Restore ids:1 ids:1 ~ids:1 ids:... (" + std::to_string(6000000 - 4096) +
           " more bytes)\n"},
      {"a text of the limit's length is whole", at_limit, 60,
       "Restore ids:1 ids:1 ids:1 ids:1 ids:1 ids:1 ids:1 ids:1 ids:1 "
       "ids:1 \n"},
      {"one byte over", at_limit, 59,
       "Restore ids:1 ids:1 ids:1 ids:1 ids:1 ids:1 ids:1 ids:1 ids:1 "
       "ids:1... (1 more bytes)\n"},
      {"a long string", long_path, 4096,
       // paths:", 20000 bytes of escapes, " and a blank; cut after 4089.
       "Restore paths:\"\\n\\n~\\n\\... (" +
           std::to_string(7 + 20000 + 2 - 4096) + " more bytes)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = RequestLine("Restore", c.message, c.max_text);
    const size_t cut = c.want.find('~');
    if (cut == std::string::npos) {
      EXPECT_EQ(line, c.want);
      continue;
    }
    EXPECT_EQ(line.substr(0, cut), c.want.substr(0, cut));
    EXPECT_TRUE(line.ends_with(c.want.substr(cut + 1))) << line.substr(4000);
    const size_t note = c.want.size() - c.want.rfind("... (");
    EXPECT_EQ(line.size(), std::string("Restore ").size() + c.max_text + note);
  }
  // The line a handler prints is cut at the default bound.
  EXPECT_LE(RequestLine("Restore", many).size(),
            kRequestLineTextBytes + std::string("Restore ").size() + 40);
}

}  // namespace
}  // namespace rpc
