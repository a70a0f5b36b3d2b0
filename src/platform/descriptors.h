// How many files and sockets the process may hold open at once.
//
// Thread safety: call once at start-up, before other threads open files.
#ifndef PLATFORM_DESCRIPTORS_H_
#define PLATFORM_DESCRIPTORS_H_

#include <cstdint>

namespace platform {

// Raises the process's soft limit on open descriptors to its hard limit
// (the usual soft default, 1024, is far below what a listener with codec
// runs needs) and returns the limit now in force. On systems without such
// a limit, returns a large number.
int64_t RaiseDescriptorLimit();

}  // namespace platform

#endif  // PLATFORM_DESCRIPTORS_H_
