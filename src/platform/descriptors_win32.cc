#include <limits>

#include "platform/descriptors.h"

namespace platform {

// Windows limits neither sockets nor file handles per process (the handle
// table holds millions); what a connection costs is memory. The answer is
// "no limit", which caps the listener at its own fixed most connections
// (web::kMaxConnections, 8192): the same cap as a Linux service with a high
// descriptor limit, and a bounded memory cost (each idle connection holds a
// few KiB here and a socket's buffers in the kernel).
int64_t RaiseDescriptorLimit() { return std::numeric_limits<int64_t>::max(); }

}  // namespace platform
