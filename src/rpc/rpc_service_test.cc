#include "rpc/rpc_service.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "rpc/rpc.pb.h"
#include "rpc/text_format.h"

namespace rpc {
namespace {

// Records what the handlers hand over instead of touching the task manager.
struct FakeCommands {
  std::string log;
  std::vector<uint64_t> ids;
  task::OptionPtr option;
  bool restored = true;  // what the restore command answers

  TaskCommands Commands() {
    TaskCommands c;
    c.compress = [this](const std::vector<uint64_t>& i, task::OptionPtr o) {
      log += "compress;";
      ids = i;
      option = std::move(o);
    };
    c.restore = [this](const std::vector<uint64_t>& i) {
      log += "restore;";
      ids = i;
      return restored;
    };
    c.remove = [this](const std::vector<uint64_t>& i) {
      log += "remove;";
      ids = i;
    };
    c.include = [this](const task::NameSink&, const std::vector<std::string>&) {
      log += "include;";
      return std::vector<task::TaskImagePtr>{};
    };
    // The real one, on the working directory's cache: the calls here name no
    // file, so it fails before it keeps anything.
    c.compressSync = [](const std::string& path,
                        const task::CompressOptions* option) {
      return task::CompressSync(task::CacheStore(), path, option);
    };
    return c;
  }
};

class DoneContext : public web::CallContext {
 public:
  bool IsDone() override { return true; }
  bool WaitDone(std::chrono::milliseconds) override { return true; }
};

class NullWriter : public web::ServerWriter {
 public:
  bool Send(const google::protobuf::Message&) override { return true; }
  bool SendSerialized(std::string_view) override { return true; }
};

TEST(RegisterServiceTest, MethodTable) {
  FakeCommands fake;
  ProgressSlot progress;
  web::GrpcService service;
  RegisterService(service, fake.Commands(), progress);

  const struct {
    std::string name;
    std::string request;
    std::string response;
    bool stream;
    web::GrpcCode code;  // of a call with an empty request
  } methods[] = {
      {"Compress", "CompressRequest", "SuccessResponse", false,
       web::GrpcCode::kOk},
      {"Restore", "IdsRequest", "SuccessResponse", false, web::GrpcCode::kOk},
      {"Remove", "IdsRequest", "SuccessResponse", false, web::GrpcCode::kOk},
      // An empty path names no file: the call fails with status 2.
      {"CompressSync", "CompressSyncRequest", "CompressSyncResponse", false,
       web::GrpcCode::kUnknown},
      {"Include", "IncludeRequest", "IncludeProgressResponse", true,
       web::GrpcCode::kOk},
      {"CompressProgress", "EmptyRequest", "CompressProgressResponse", true,
       web::GrpcCode::kOk},
      {"SubscribeTick", "EmptyRequest", "Tick", true, web::GrpcCode::kOk},
  };
  for (const auto& m : methods) {
    SCOPED_TRACE(m.name);
    const web::GrpcMethod* method = service.Find("/Service/" + m.name);
    ASSERT_NE(method, nullptr);
    EXPECT_EQ(method->path, "/Service/" + m.name);
    ASSERT_NE(method->request_prototype, nullptr);
    ASSERT_NE(method->response_prototype, nullptr);
    EXPECT_EQ(method->request_prototype->GetDescriptor()->full_name(),
              m.request);
    EXPECT_EQ(method->response_prototype->GetDescriptor()->full_name(),
              m.response);
    EXPECT_EQ(static_cast<bool>(method->server_stream), m.stream);
    EXPECT_NE(static_cast<bool>(method->unary), m.stream);

    // Called the way the bridge calls it, on fresh instances.
    DoneContext ctx;
    std::unique_ptr<google::protobuf::Message> request(
        method->request_prototype->New());
    web::GrpcStatus status;
    if (m.stream) {
      NullWriter writer;
      status = method->server_stream(ctx, *request, writer);
    } else {
      std::unique_ptr<google::protobuf::Message> response(
          method->response_prototype->New());
      status = method->unary(ctx, *request, *response);
    }
    EXPECT_EQ(status.code, m.code) << status.message;
  }
}

TEST(CommandHandlersTest, PrintRequestAndHandOver) {
  constexpr uint64_t kMax = UINT64_MAX;
  const struct {
    const char* name;
    std::string method;
    std::function<void(google::protobuf::Message&)> fill;
    std::string printed;
    std::string call;
    std::vector<uint64_t> ids;
  } cases[] = {
      {"compress without options",
       "Compress",
       [](auto& m) { static_cast<CompressRequest&>(m).add_ids(3); },
       "Compress ids:3 options:<> \n",
       "compress;",
       {3}},
      {"compress everything with options",
       "Compress",
       [](auto& m) {
         auto& r = static_cast<CompressRequest&>(m);
         r.mutable_options()->set_output_dir("out dir");
         r.mutable_options()->set_format("webp_lossy");
         r.mutable_options()->set_targetsize(50000);
       },
       "Compress options:<output_dir:\"out dir\" format:\"webp_lossy\" "
       "targetSize:50000 > \n",
       "compress;",
       {}},
      {"restore",
       "Restore",
       [](auto& m) {
         static_cast<IdsRequest&>(m).add_ids(3);
         static_cast<IdsRequest&>(m).add_ids(4);
       },
       "Restore ids:3 ids:4 \n",
       "restore;",
       {3, 4}},
      {"remove of odd ids",
       "Remove",
       [kMax](auto& m) {
         for (uint64_t id : {uint64_t{0}, kMax, kMax}) {
           static_cast<IdsRequest&>(m).add_ids(id);
         }
       },
       "Remove ids:0 ids:18446744073709551615 ids:18446744073709551615 \n",
       "remove;",
       {0, kMax, kMax}},
      {"remove nothing", "Remove", [](auto&) {}, "Remove \n", "remove;", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCommands fake;
    ProgressSlot progress;
    web::GrpcService service;
    RegisterService(service, fake.Commands(), progress);
    const web::GrpcMethod* method = service.Find("/Service/" + c.method);
    ASSERT_NE(method, nullptr);
    std::unique_ptr<google::protobuf::Message> request(
        method->request_prototype->New());
    c.fill(*request);
    auto response = std::make_unique<SuccessResponse>();
    DoneContext ctx;
    ::testing::internal::CaptureStdout();
    const web::GrpcStatus status = method->unary(ctx, *request, *response);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
    EXPECT_EQ(status.code, web::GrpcCode::kOk);
    EXPECT_TRUE(response->success());
    EXPECT_EQ(fake.log, c.call);
    EXPECT_EQ(fake.ids, c.ids);
    if (c.method == "Compress") {
      ASSERT_NE(fake.option, nullptr);
      const auto& request_options =
          static_cast<CompressRequest&>(*request).options();
      EXPECT_EQ(task::CompactText(*fake.option), CompactText(request_options));
    }
  }
}

// A call context whose request memory budget grants `budget` bytes.
class BudgetContext : public DoneContext {
 public:
  explicit BudgetContext(size_t budget) : budget_(budget) {}
  bool Charge(size_t bytes) override {
    if (bytes > budget_ - charged) return false;
    charged += bytes;
    return true;
  }
  void Uncharge(size_t bytes) override { charged -= bytes; }
  size_t charged = 0;

 private:
  const size_t budget_;
};

TEST(CommandHandlersTest, WorkingCopiesAreChargedBeforeTheyAreMade) {
  // 10,000 ids or paths: each handler copies them (80 kB of ids, more for
  // paths) before it hands them over.
  const struct {
    const char* method;
    size_t at_least;  // what the call charges
  } cases[] = {
      {"Compress", 2 * 80000},
      {"Restore", 80000},
      {"Remove", 80000},
      {"Include", 10000 * sizeof(std::string)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    for (const bool fits : {false, true}) {
      FakeCommands fake;
      ProgressSlot progress;
      web::GrpcService service;
      RegisterService(service, fake.Commands(), progress);
      const web::GrpcMethod* method =
          service.Find("/Service/" + std::string(c.method));
      ASSERT_NE(method, nullptr);
      std::unique_ptr<google::protobuf::Message> request(
          method->request_prototype->New());
      const auto* field = request->GetDescriptor()->FindFieldByName(
          std::string(c.method) == "Include" ? "paths" : "ids");
      ASSERT_NE(field, nullptr);
      for (int i = 0; i < 10000; ++i) {
        if (field->type() == google::protobuf::FieldDescriptor::TYPE_STRING) {
          request->GetReflection()->AddString(request.get(), field, "/p");
        } else {
          request->GetReflection()->AddUInt64(request.get(), field, 1);
        }
      }
      BudgetContext ctx(fits ? size_t{64} << 20 : c.at_least - 1);
      ::testing::internal::CaptureStdout();
      web::GrpcStatus status;
      if (method->server_stream) {
        NullWriter writer;
        status = method->server_stream(ctx, *request, writer);
      } else {
        SuccessResponse response;
        status = method->unary(ctx, *request, response);
      }
      const std::string printed = ::testing::internal::GetCapturedStdout();
      if (fits) {
        EXPECT_EQ(status.code, web::GrpcCode::kOk) << status.message;
        EXPECT_GE(ctx.charged, c.at_least);
        EXPECT_NE(fake.log, "");
      } else {
        EXPECT_EQ(status.code, web::GrpcCode::kResourceExhausted);
        EXPECT_EQ(status.message.rfind(
                      "server busy: request memory budget exhausted (" +
                          std::string(c.method) + " of 10000 ",
                      0),
                  0u)
            << status.message;
        EXPECT_EQ(fake.log, "") << "nothing handed over";
        EXPECT_EQ(printed, "") << "nothing printed";
      }
    }
  }
}

// A restore that failed for a task is answered as a failure, not success.
TEST(RegisterServiceTest, FailedRestoreAnswersFalse) {
  FakeCommands fake;
  fake.restored = false;
  ProgressSlot progress;
  web::GrpcService service;
  RegisterService(service, fake.Commands(), progress);
  const web::GrpcMethod* method = service.Find("/Service/Restore");
  ASSERT_NE(method, nullptr);
  IdsRequest request;
  request.add_ids(7);
  SuccessResponse response;
  DoneContext ctx;
  ::testing::internal::CaptureStdout();
  const web::GrpcStatus status = method->unary(ctx, request, response);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(status.code, web::GrpcCode::kOk);
  EXPECT_FALSE(response.success());
}

TEST(RegisterServiceTest, OtherPathsAreUnknown) {
  FakeCommands fake;
  ProgressSlot progress;
  web::GrpcService service;
  RegisterService(service, fake.Commands(), progress);
  for (const char* path :
       {"/Service/compress", "/Service/", "/Service/Compress/", "/Compress",
        "Service/Compress", "/service/Compress", "/x.Service/Compress"}) {
    EXPECT_EQ(service.Find(path), nullptr) << path;
  }
}

// Sets field of message to a value unlike its zero value, one per field
// number; strings hold bytes that must be escaped in the text form.
void SetField(::CompressOptions& message,
              const google::protobuf::FieldDescriptor& field) {
  using google::protobuf::FieldDescriptor;
  const auto* r = message.GetReflection();
  switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING:
      r->SetString(&message, &field,
                   "f" + std::to_string(field.number()) + " \"q\"'\\\t\xff");
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      r->SetUInt64(&message, &field, 1000 + field.number());
      break;
    default:
      ADD_FAILURE() << field.name() << ": a field type TaskOptions misses";
  }
}

// Every field of the message reaches the task layer's record, under its own
// name: set alone and all together, both give the same compact text (the
// one a compression logs) and the same one-line dump (the one a removal
// prints).
TEST(TaskOptionsTest, CarriesEveryField) {
  const auto& descriptor = *::CompressOptions::descriptor();
  ::CompressOptions all;
  for (int i = 0; i < descriptor.field_count(); ++i) {
    const auto& field = *descriptor.field(i);
    ::CompressOptions one;
    SetField(one, field);
    SetField(all, field);
    ASSERT_NE(CompactText(one), "");
    EXPECT_EQ(task::CompactText(TaskOptions(one)), CompactText(one))
        << field.name();
    EXPECT_EQ(task::DebugText(TaskOptions(one)), one.ShortDebugString())
        << field.name();
  }
  EXPECT_EQ(task::CompactText(TaskOptions(all)), CompactText(all));
  EXPECT_EQ(task::DebugText(TaskOptions(all)), all.ShortDebugString());
  EXPECT_EQ(task::CompactText(TaskOptions(::CompressOptions())), "");
  EXPECT_EQ(task::DebugText(TaskOptions(::CompressOptions())), "");
}

}  // namespace
}  // namespace rpc
