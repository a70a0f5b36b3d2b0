// The wire contract: the schema's shape as the runtime sees it, and the
// encodings the front-end relies on.
#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rpc/rpc.pb.h"

namespace rpc {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

// "name=number type json", with the message or enum type's full name for
// message and enum fields and "repeated " in front of repeated ones.
std::string FieldLine(const FieldDescriptor& f) {
  std::string type = f.type_name();
  if (f.message_type() != nullptr) type = f.message_type()->full_name();
  if (f.enum_type() != nullptr) type = f.enum_type()->full_name();
  return (f.is_repeated() ? "repeated " : "") + f.name() + "=" +
         std::to_string(f.number()) + " " + type + " " + f.json_name();
}

TEST(RpcSchemaTest, FileAndMessages) {
  const FileDescriptor* file =
      DescriptorPool::generated_pool()->FindFileByName("rpc.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "");
  EXPECT_EQ(file->dependency_count(), 0);
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);

  const struct {
    std::string name;
    std::vector<std::string> fields;
  } want[] = {
      {"EmptyRequest", {}},
      {"CompressProgressResponse",
       {"id=1 uint64 id", "status=2 CompressProgressResponse.Status status",
        "compressed_size=3 int64 compressedSize", "error=4 string error"}},
      {"CompressSyncResponse",
       {"status=2 CompressSyncResponse.Status status",
        "compressed_size=3 int64 compressedSize",
        "compressed_path=4 string compressedPath", "type=5 string type",
        "error=6 string error"}},
      {"IncludeRequest", {"repeated paths=1 string paths"}},
      {"TaskImageInfo",
       {"id=1 uint64 id", "path=2 string path",
        "original_size=3 int64 originalSize",
        "compressed_size=4 int64 compressedSize"}},
      {"IncludeProgressResponse",
       {"included=1 uint64 included", "sample_name=2 string sampleName",
        "done=3 bool done", "repeated images=4 TaskImageInfo images"}},
      {"CompressOptions",
       {"output_dir=1 string outputDir", "format=2 string format",
        "targetSize=3 uint64 targetSize", "targetWidth=4 uint64 targetWidth",
        "targetHeight=5 uint64 targetHeight"}},
      {"CompressRequest",
       {"repeated ids=1 uint64 ids", "options=2 CompressOptions options"}},
      {"CompressSyncRequest",
       {"path=1 string path", "options=2 CompressOptions options"}},
      {"SuccessResponse", {"success=1 bool success"}},
      {"IdsRequest", {"repeated ids=1 uint64 ids"}},
      {"Tick", {"timestamp=1 int64 timestamp"}},
  };
  ASSERT_EQ(file->message_type_count(), static_cast<int>(std::size(want)));
  for (int i = 0; i < file->message_type_count(); ++i) {
    const auto* m = file->message_type(i);
    EXPECT_EQ(m->full_name(), want[i].name) << "message " << i;
    std::vector<std::string> fields;
    for (int j = 0; j < m->field_count(); ++j) {
      fields.push_back(FieldLine(*m->field(j)));
      // Implicit presence everywhere except the message-typed options.
      EXPECT_EQ(
          m->field(j)->has_presence(),
          m->field(j)->message_type() != nullptr && !m->field(j)->is_repeated())
          << m->field(j)->full_name();
      if (m->field(j)->is_repeated() &&
          m->field(j)->type() == FieldDescriptor::TYPE_UINT64) {
        EXPECT_TRUE(m->field(j)->is_packed()) << m->field(j)->full_name();
      }
    }
    EXPECT_THAT(fields, ElementsAreArray(want[i].fields)) << m->full_name();
  }
}

TEST(RpcSchemaTest, NestedEnums) {
  const struct {
    const google::protobuf::EnumDescriptor* e;
    std::vector<std::string> values;
  } want[] = {
      {CompressProgressResponse::Status_descriptor(),
       {"START=0", "SUCCESS=1", "FAILED=2"}},
      {CompressSyncResponse::Status_descriptor(), {"SUCCESS=0", "FAILED=1"}},
  };
  for (const auto& w : want) {
    EXPECT_EQ(w.e->name(), "Status");
    std::vector<std::string> values;
    for (int i = 0; i < w.e->value_count(); ++i) {
      values.push_back(w.e->value(i)->name() + "=" +
                       std::to_string(w.e->value(i)->number()));
    }
    EXPECT_THAT(values, ElementsAreArray(w.values)) << w.e->full_name();
  }
}

TEST(RpcSchemaTest, ServiceMethodsInOrder) {
  const auto* service =
      DescriptorPool::generated_pool()->FindServiceByName("Service");
  ASSERT_NE(service, nullptr);
  std::vector<std::string> methods;
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* m = service->method(i);
    EXPECT_FALSE(m->client_streaming()) << m->name();
    methods.push_back(m->name() + "(" + m->input_type()->full_name() + ") " +
                      (m->server_streaming() ? "stream " : "") +
                      m->output_type()->full_name());
  }
  EXPECT_THAT(
      methods,
      ElementsAre("Compress(CompressRequest) SuccessResponse",
                  "Restore(IdsRequest) SuccessResponse",
                  "Remove(IdsRequest) SuccessResponse",
                  "CompressSync(CompressSyncRequest) CompressSyncResponse",
                  "Include(IncludeRequest) stream IncludeProgressResponse",
                  "CompressProgress(EmptyRequest) stream "
                  "CompressProgressResponse",
                  "SubscribeTick(EmptyRequest) stream Tick"));
}

TEST(RpcWireTest, StartEventCarriesOnlyTheId) {
  CompressProgressResponse event;
  event.set_id(5);
  event.set_status(CompressProgressResponse::START);
  EXPECT_EQ(event.SerializeAsString(), Bytes({0x08, 0x05}));

  event.set_status(CompressProgressResponse::SUCCESS);
  event.set_compressed_size(300);
  EXPECT_EQ(event.SerializeAsString(),
            Bytes({0x08, 0x05, 0x10, 0x01, 0x18, 0xac, 0x02}));
}

TEST(RpcWireTest, SuccessfulSyncResponseCarriesNoStatus) {
  CompressSyncResponse response;
  response.set_status(CompressSyncResponse::SUCCESS);
  response.set_compressed_size(100);
  response.set_type("jpg");
  // Field 3 (size) and field 5 (type); no field 2.
  EXPECT_EQ(response.SerializeAsString(),
            Bytes({0x18, 100, 0x2a, 3, 'j', 'p', 'g'}));
}

TEST(RpcWireTest, EmptyIdsRequestIsAnEmptyBody) {
  EXPECT_EQ(IdsRequest().SerializeAsString(), "");
  IdsRequest parsed;
  parsed.add_ids(9);
  ASSERT_TRUE(parsed.ParseFromString(""));
  EXPECT_THAT(parsed.ids(), IsEmpty());
}

TEST(RpcWireTest, PackedAndUnpackedIdsDecodeAlike) {
  const std::string packed = Bytes({0x0a, 0x03, 0x03, 0x04, 0x00});
  const std::string unpacked = Bytes({0x08, 0x03, 0x08, 0x04, 0x08, 0x00});
  // Mixed: one unpacked value, then a packed run.
  const std::string mixed = Bytes({0x08, 0x03, 0x0a, 0x02, 0x04, 0x00});
  for (const std::string& body : {packed, unpacked, mixed}) {
    IdsRequest ids;
    ASSERT_TRUE(ids.ParseFromString(body));
    EXPECT_THAT(ids.ids(), ElementsAre(3, 4, 0));
    CompressRequest compress;
    ASSERT_TRUE(compress.ParseFromString(body));
    EXPECT_THAT(compress.ids(), ElementsAre(3, 4, 0));
  }
  IdsRequest ids;
  ids.add_ids(3);
  ids.add_ids(4);
  ids.add_ids(0);
  EXPECT_EQ(ids.SerializeAsString(), packed);  // writers pack
}

TEST(RpcWireTest, CompressRequestOptionsPresence) {
  CompressRequest without;
  ASSERT_TRUE(without.ParseFromString(Bytes({0x0a, 0x01, 0x07})));
  EXPECT_THAT(without.ids(), ElementsAre(7));
  EXPECT_FALSE(without.has_options());
  // Absent reads as all fields zero.
  EXPECT_EQ(without.options().output_dir(), "");
  EXPECT_EQ(without.options().format(), "");
  EXPECT_EQ(without.options().targetsize(), 0u);
  EXPECT_EQ(without.options().targetwidth(), 0u);
  EXPECT_EQ(without.options().targetheight(), 0u);

  CompressRequest empty_options;
  ASSERT_TRUE(empty_options.ParseFromString(Bytes({0x12, 0x00})));
  EXPECT_TRUE(empty_options.has_options());
  EXPECT_EQ(empty_options.SerializeAsString(), Bytes({0x12, 0x00}));
}

TEST(RpcWireTest, MalformedBodiesAreRejected) {
  const std::string bodies[] = {
      Bytes({0x08}),              // tag without value
      Bytes({0x0a, 0x05, 0x01}),  // packed run longer than the body
      Bytes({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
             0x01}),  // varint of more than ten bytes
      Bytes({0x00}),  // field number 0
  };
  for (const std::string& body : bodies) {
    IdsRequest ids;
    EXPECT_FALSE(ids.ParseFromString(body)) << ::testing::PrintToString(body);
  }
}

}  // namespace
}  // namespace rpc
