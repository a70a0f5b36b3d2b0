#include <time.h>

#include "platform/local_time.h"

namespace platform {

bool LocalTime(std::time_t t, std::tm* out) {
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return false;
  *out = local;
  return true;
}

}  // namespace platform
