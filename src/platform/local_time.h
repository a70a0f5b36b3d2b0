// The calendar time of a moment in the machine's time zone, without the
// shared buffer of std::localtime. Exactly one of local_time_posix.cc and
// local_time_win32.cc is compiled (chosen in CMake).
//
// Thread safety: may be called from any thread (localtime_r, localtime_s).
#ifndef PLATFORM_LOCAL_TIME_H_
#define PLATFORM_LOCAL_TIME_H_

#include <ctime>

namespace platform {

// The local calendar time of t into *out; false (and *out untouched) when t
// cannot be shown (out of range).
bool LocalTime(std::time_t t, std::tm* out);

}  // namespace platform

#endif  // PLATFORM_LOCAL_TIME_H_
