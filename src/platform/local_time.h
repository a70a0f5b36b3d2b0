// The calendar time of a moment in the machine's time zone.
//
// Thread safety: may be called from any thread (localtime_r, localtime_s).
#ifndef PLATFORM_LOCAL_TIME_H_
#define PLATFORM_LOCAL_TIME_H_

#include <ctime>

namespace platform {

// The local calendar time of t; false when t cannot be shown (out of range).
bool LocalTime(std::time_t t, std::tm* out);

}  // namespace platform

#endif  // PLATFORM_LOCAL_TIME_H_
