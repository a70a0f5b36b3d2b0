#include "rpc/rpc_service.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rpc/include_stream.h"
#include "rpc/progress_stream.h"
#include "rpc/rpc.pb.h"
#include "rpc/text_format.h"
#include "rpc/tick_stream.h"
#include "task/manager.h"
#include "task/pipeline.h"

namespace rpc {
namespace {

using google::protobuf::Message;

web::GrpcMethod Unary(const std::string& name, const Message& request,
                      const Message& response, web::UnaryHandler handler) {
  web::GrpcMethod method;
  method.path = "/Service/" + name;
  method.request_prototype = &request;
  method.response_prototype = &response;
  method.unary = std::move(handler);
  return method;
}

web::GrpcMethod Stream(const std::string& name, const Message& request,
                       const Message& response,
                       web::ServerStreamHandler handler) {
  web::GrpcMethod method;
  method.path = "/Service/" + name;
  method.request_prototype = &request;
  method.response_prototype = &response;
  method.server_stream = std::move(handler);
  return method;
}

std::vector<uint64_t> IdsOf(
    const google::protobuf::RepeatedField<uint64_t>& ids) {
  return std::vector<uint64_t>(ids.begin(), ids.end());
}

// What a call's working copy of `ids` ids takes, when the command holds
// `per_id` bytes an id beside it.
size_t IdsWorkingBytes(int ids, size_t per_id) {
  return static_cast<size_t>(ids) * (sizeof(uint64_t) + per_id);
}

// Remove's working sets beside the ids: the tasks found and the ids seen,
// in a hash set (a node and a bucket an id).
constexpr size_t kRemoveBytesPerId = sizeof(task::TaskImagePtr) + 64;

// Restore and Remove: print the request, hand the ids over, answer whether
// the command succeeded for every task it acted on. The command holds
// `per_id` bytes of its own for each id, beside the ids. The call's working
// memory is charged to it before it is taken, as in the handlers below; the
// charge stays until the call ends.
web::UnaryHandler IdsCommand(
    const char* word, size_t per_id,
    std::function<bool(const std::vector<uint64_t>&)> command) {
  return [word, per_id, command = std::move(command)](
             web::CallContext& ctx, const Message& message, Message& response) {
    const auto& request = static_cast<const IdsRequest&>(message);
    const size_t work = IdsWorkingBytes(request.ids_size(), per_id);
    if (!ctx.Charge(work)) {
      return web::BudgetExhausted(std::string(word) + " of " +
                                      std::to_string(request.ids_size()) +
                                      " ids",
                                  work);
    }
    PrintRequest(word, request);
    const bool ok = command(IdsOf(request.ids()));
    static_cast<SuccessResponse&>(response).set_success(ok);
    return web::GrpcStatus{};
  };
}

// Compresses one file on the request thread; a failure fails the call with
// status 2 and the error's text.
web::GrpcStatus CompressSyncHandler(
    const decltype(TaskCommands::compressSync)& compressSync,
    const Message& request, Message& response) {
  const auto& req = static_cast<const CompressSyncRequest&>(request);
  const task::CompressOptions options = TaskOptions(req.options());
  task::CompressSyncResult r =
      compressSync(req.path(), req.has_options() ? &options : nullptr);
  if (r.e) return web::GrpcStatus{web::GrpcCode::kUnknown, r.e->text()};
  auto& resp = static_cast<CompressSyncResponse&>(response);
  resp.set_compressed_size(r.compressedSize);
  resp.set_compressed_path(r.outputPath);
  resp.set_type(r.format);
  resp.set_status(CompressSyncResponse::SUCCESS);
  return web::GrpcStatus{};
}

}  // namespace

task::CompressOptions TaskOptions(const ::CompressOptions& message) {
  task::CompressOptions options;
  options.output_dir = message.output_dir();
  options.format = message.format();
  options.targetSize = message.targetsize();
  options.targetWidth = message.targetwidth();
  options.targetHeight = message.targetheight();
  return options;
}

TaskCommands ManagerCommands() {
  TaskCommands commands;
  commands.compress = [](const std::vector<uint64_t>& ids,
                         task::OptionPtr option) {
    task::Manager().Compress(ids, std::move(option));
  };
  commands.restore = [](const std::vector<uint64_t>& ids) {
    return task::Manager().Restore(ids);
  };
  commands.remove = [](const std::vector<uint64_t>& ids) {
    task::Manager().Remove(ids);
  };
  commands.include = [](const task::NameSink& chName,
                        const std::vector<std::string>& paths) {
    return task::Manager().Include(chName, paths);
  };
  commands.compressSync = [](const std::string& path,
                             const task::CompressOptions* option) {
    return task::CompressSync(task::Manager().Cache(), path, option);
  };
  return commands;
}

void RegisterService(web::GrpcService& service, ProgressSlot& progress) {
  RegisterService(service, ManagerCommands(), progress);
}

void RegisterService(web::GrpcService& service, TaskCommands commands,
                     ProgressSlot& progress) {
  service.Register(Unary(
      "Compress", CompressRequest::default_instance(),
      SuccessResponse::default_instance(),
      [compress = std::move(commands.compress)](
          web::CallContext& ctx, const Message& message, Message& response) {
        const auto& asked = static_cast<const CompressRequest&>(message);
        // The request's copy below, and the ids handed over.
        const size_t work = 2 * IdsWorkingBytes(asked.ids_size(), 0);
        if (!ctx.Charge(work)) {
          return web::BudgetExhausted(
              "Compress of " + std::to_string(asked.ids_size()) + " ids", work);
        }
        CompressRequest request = asked;
        // Absent options mean all fields zero; they print as an empty nested
        // message. Every task of the request shares this one record.
        if (!request.has_options()) request.mutable_options();
        PrintRequest("Compress", request);
        compress(IdsOf(request.ids()),
                 std::make_shared<const task::CompressOptions>(
                     TaskOptions(request.options())));
        static_cast<SuccessResponse&>(response).set_success(true);
        return web::GrpcStatus{};
      }));
  service.Register(
      Unary("Restore", IdsRequest::default_instance(),
            SuccessResponse::default_instance(),
            IdsCommand("Restore", 0, std::move(commands.restore))));
  service.Register(Unary("Remove", IdsRequest::default_instance(),
                         SuccessResponse::default_instance(),
                         IdsCommand("Remove", kRemoveBytesPerId,
                                    [remove = std::move(commands.remove)](
                                        const std::vector<uint64_t>& ids) {
                                      remove(ids);
                                      return true;
                                    })));
  service.Register(
      Unary("CompressSync", CompressSyncRequest::default_instance(),
            CompressSyncResponse::default_instance(),
            [sync = std::move(commands.compressSync)](
                web::CallContext&, const Message& request, Message& response) {
              return CompressSyncHandler(sync, request, response);
            }));
  service.Register(Stream(
      "Include", IncludeRequest::default_instance(),
      IncludeProgressResponse::default_instance(),
      [include = std::move(commands.include)](web::CallContext& ctx,
                                              const Message& message,
                                              web::ServerWriter& writer) {
        const auto& request = static_cast<const IncludeRequest&>(message);
        // The list of paths the scan is given.
        size_t work = 0;
        for (const std::string& path : request.paths()) {
          work += sizeof(std::string) + path.size() + 1;
        }
        if (!ctx.Charge(work)) {
          return web::BudgetExhausted(
              "Include of " + std::to_string(request.paths_size()) + " paths",
              work);
        }
        return ServeInclude(request, writer, include);
      }));
  service.Register(Stream("CompressProgress", EmptyRequest::default_instance(),
                          CompressProgressResponse::default_instance(),
                          [&progress](web::CallContext& ctx, const Message&,
                                      web::ServerWriter& writer) {
                            return progress.Serve(ctx, writer);
                          }));
  service.Register(Stream(
      "SubscribeTick", EmptyRequest::default_instance(),
      Tick::default_instance(),
      [](web::CallContext& ctx, const Message&, web::ServerWriter& writer) {
        return ServeTicks(ctx, writer);
      }));
}

}  // namespace rpc
