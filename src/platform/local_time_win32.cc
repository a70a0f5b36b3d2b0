#include <time.h>

#include "platform/local_time.h"

namespace platform {

bool LocalTime(std::time_t t, std::tm* out) {
  // The C runtime's _s form takes its arguments the other way round and
  // returns an errno value.
  std::tm local{};
  if (localtime_s(&local, &t) != 0) return false;
  *out = local;
  return true;
}

}  // namespace platform
