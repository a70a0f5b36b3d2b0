// The options of one compression request, as the task layer sees them: the
// fields of the schema's CompressOptions under the schema's own names. The
// RPC layer converts its message into this record (rpc/rpc_service.h).
//
// Thread safety: a plain value; a shared record is never changed.
#ifndef TASK_COMPRESS_OPTIONS_H_
#define TASK_COMPRESS_OPTIONS_H_

#include <cstdint>
#include <memory>
#include <string>

namespace task {

struct CompressOptions {
  std::string output_dir;    // "" or the folder of the results
  std::string format;        // "", "webp_lossy" or "webp_lossless"
  uint64_t targetSize = 0;   // bytes; 0: no target size
  uint64_t targetWidth = 0;  // the target size's dimensions, when both set
  uint64_t targetHeight = 0;
};

// The options of one request, shared by every task of that request and never
// changed afterwards.
using OptionPtr = std::shared_ptr<const CompressOptions>;

// The compact one-line text form the schema's message has: every field that
// is not zero or empty, in the schema's order, as its name, ":", its value
// (strings quoted as util/quoted.h does) and one blank. All fields zero give
// "".
std::string CompactText(const CompressOptions& options);

// The one-line dump of the same fields for diagnostics: "name: value" for
// each, separated by one blank, strings quoted with ' escaped too.
std::string DebugText(const CompressOptions& options);

}  // namespace task

#endif  // TASK_COMPRESS_OPTIONS_H_
