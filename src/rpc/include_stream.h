// The Include stream: scan progress while the registry walks the request's
// paths, then one final message with the tasks that were new.
//
// Per call: a collector, which counts the names the scan hands over and keeps
// the last one, and a reporter thread, which sends that count and name every
// period while the scan runs. The collector runs on the scanning thread
// itself: it only takes the call's lock to bump a counter, so the scan never
// waits for a thread switch per file. Once the scan has returned, the
// reporter is stopped and joined before the handler sends the final message,
// so the final message is always the last one on the stream.
//
// The scan is never cancelled: when the client goes away, sends fail
// unnoticed and the scan runs to its end.
//
// The collector runs on the scanning thread during the walk, with no lock of
// the manager held.
//
// File names and paths go on the wire through MakeUtf8Valid: a proto3 string
// must be UTF-8, and clients refuse a message holding other bytes, so one
// file with a name in another encoding would otherwise cost the client the
// whole final message. The tasks keep their real paths.
//
// Thread safety: ServeInclude may run on many threads at once; each call has
// its own state and its own lock, which stands apart from every other lock.
#ifndef RPC_INCLUDE_STREAM_H_
#define RPC_INCLUDE_STREAM_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "rpc/rpc.pb.h"
#include "task/manager.h"
#include "task/task_image.h"
#include "web/grpc_service.h"

namespace rpc {

inline constexpr std::chrono::milliseconds kIncludeReportPeriod{50};

// Scans `paths`, handing every image's file name to the sink, and returns the
// newly registered tasks in ascending path order: Include of the manager.
using IncludeFunc = std::function<std::vector<task::TaskImagePtr>(
    const task::NameSink& chName, const std::vector<std::string>& paths)>;

// The final message's entry for one task. Reads the task's state once and
// never waits for a compression; compressed_size is set only when the task
// is compressed; the path is made valid UTF-8. (The final message itself is
// serialised straight from the tasks, to the same bytes.)
TaskImageInfo InfoOf(const task::TaskImage& task);

// Runs one Include call on the calling thread with `include` doing the scan.
// Progress messages (done false) every `period` while the scan runs; then the
// final message: `included` = the number of new tasks, the last name seen,
// done true and the new tasks; the call ends OK.
//
// A final message larger than maxMessageBytes (the protobuf limit of
// 2 GiB - 1 unless a test gives less) cannot be sent: the call ends with
// RESOURCE_EXHAUSTED and a message naming how many image files were found,
// how many tasks were registered, the size and the limit, and no final
// message. The new tasks stay registered. One entry takes the path's bytes
// (after MakeUtf8Valid) and 12 to 16 bytes more (the entry's tag and length,
// the id, the size, and the path's tag and length; 14 for an id below 2^21,
// a file of 2 to 256 MiB and a path under 128 bytes), so one answer carries
// about 2^31 / (path length + 14) images: some 29 million paths of 60
// bytes, 19 million of 100, 10 million of 200.
web::GrpcStatus ServeInclude(
    const IncludeRequest& request, web::ServerWriter& writer,
    const IncludeFunc& include,
    std::chrono::milliseconds period = kIncludeReportPeriod,
    size_t maxMessageBytes = web::kMaxResponseMessageBytes);

}  // namespace rpc

#endif  // RPC_INCLUDE_STREAM_H_
