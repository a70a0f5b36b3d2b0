#include "platform/win32_util.h"

#include <malloc.h>
#include <psapi.h>

#include "platform/memory.h"

namespace platform {

void ApplyHeapPolicy() {}

void TrimHeap() {
  // The C runtime's malloc heap, then the process heap (which the runtime
  // may share).
  _heapmin();
  HeapCompact(GetProcessHeap(), 0);
}

int64_t ResidentBytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof(counters);
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters,
                               sizeof(counters))) {
    return -1;
  }
  return static_cast<int64_t>(counters.WorkingSetSize);
}

}  // namespace platform
