// The method table of the service: every method of `Service` in rpc.proto,
// registered by its HTTP path with its request and response prototypes and
// its handler.
#ifndef RPC_RPC_SERVICE_H_
#define RPC_RPC_SERVICE_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "rpc/include_stream.h"
#include "rpc/progress_stream.h"
#include "task/compress_options.h"
#include "task/pipeline.h"
#include "task/task_image.h"
#include "web/grpc_service.h"

class CompressOptions;  // the message of rpc.proto, which has no package

namespace rpc {

// The task layer's record of the options message: every field, under the
// same name.
task::CompressOptions TaskOptions(const ::CompressOptions& message);

// Where the command handlers hand their requests: the task manager in the
// service, fakes in tests.
struct TaskCommands {
  std::function<void(const std::vector<uint64_t>& ids, task::OptionPtr option)>
      compress;
  // Answers whether every named task that needed it was restored.
  std::function<bool(const std::vector<uint64_t>& ids)> restore;
  std::function<void(const std::vector<uint64_t>& ids)> remove;
  IncludeFunc include;
  // Compresses one file outside the task list (task::CompressSync).
  std::function<task::CompressSyncResult(const std::string& path,
                                         const task::CompressOptions* option)>
      compressSync;
};

// The operations of task::Manager().
TaskCommands ManagerCommands();

// Registers all seven methods ("/Service/Compress", ...) on `service`, with
// the commands going to the task manager (or to `commands`) and
// CompressProgress serving `progress`, which must outlive the service. Call
// once, before the listener starts.
void RegisterService(web::GrpcService& service, ProgressSlot& progress);
void RegisterService(web::GrpcService& service, TaskCommands commands,
                     ProgressSlot& progress);

}  // namespace rpc

#endif  // RPC_RPC_SERVICE_H_
