// The names of the files the service makes in its cache folder.
//
// Every run of the service takes a run id: seven characters of the start
// time in whole seconds and nine random characters, all in the lower-case
// base-32 alphabet 0-9a-v (so that ids sort by start time and letter case
// never tells two names apart). The names a run makes are
//
//   backup/<run>-<n>             a kept file
//   backup/<run>-<n>.index       an index of kept files (cache_index.h)
//   thumbnail/<run>-<n>.png      a thumbnail
//   thumbnail/<run>.run          locked before the run keeps its first file
//                                or makes its first thumbnail, and held
//                                locked while the run lives
//   thumbnail/<run>.run-new      the same, while it is being set up
//
// where <n> is the run's counter in seven base-32 characters, shared by all
// its names. Names are short and of fixed length, whatever the image path.
//
// Thread safety: pure functions, except NewRunId (safe from any thread).
#ifndef TASK_CACHE_NAMES_H_
#define TASK_CACHE_NAMES_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace task {

inline constexpr size_t kRunIdLength = 16;
inline constexpr size_t kKeptNameLength = kRunIdLength + 1 + 7;
// The counter of a run stays below this.
inline constexpr uint64_t kNamesPerRun = uint64_t{1} << 35;

// The run id for a start time (seconds since the epoch; only the low 35
// bits, enough until the year 3058) and random bits (the low 45 are used).
std::string RunIdFor(int64_t seconds, uint64_t random);
// A run id for now, with fresh random bits.
std::string NewRunId();

// The names above; n must be below kNamesPerRun.
std::string KeptName(std::string_view run, uint64_t n);
std::string IndexName(std::string_view run, uint64_t n);
std::string ThumbnailName(std::string_view run, uint64_t n);
std::string RunMarkerName(std::string_view run);
std::string NewRunMarkerName(std::string_view run);

bool IsRunId(std::string_view text);
bool IsKeptName(std::string_view name);
bool IsIndexName(std::string_view name);

// The run id of a thumbnail name, or of a run marker; empty when name is not
// one.
std::string_view RunOfThumbnail(std::string_view name);
std::string_view RunOfMarker(std::string_view name);

}  // namespace task

#endif  // TASK_CACHE_NAMES_H_
