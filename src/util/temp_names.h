// The names of the temporary files the compression pipeline makes beside an
// image, and the set of those that runs of this process are using now.
//
// Pipeline temporaries start with a random version-4 UUID in canonical
// lower-case text (36 characters): "<uuid><ext>" (a second link to the
// source), "<uuid><ext>.out" (the codec's output), "<uuid><ext>try.jpg" (an
// attempt of the target-size search). Helpers of util/files.h write
// ".tmp-<pid>-<n>" files. The include scan never registers such names, and it
// removes a leftover only when it is provably one (a second link of a
// sibling) and no run of this process is using it.
//
// Thread safety: every function may be called from any thread.
#ifndef UTIL_TEMP_NAMES_H_
#define UTIL_TEMP_NAMES_H_

#include <string>
#include <string_view>

namespace util {

// Whether the file name (no folder) is one of the temporary names above.
bool IsTemporaryName(std::string_view name);

// Marks path as in use by a run of this process until the returned guard is
// destroyed.
class LiveTemporary {
 public:
  explicit LiveTemporary(std::string path);
  ~LiveTemporary();
  LiveTemporary(const LiveTemporary&) = delete;
  LiveTemporary& operator=(const LiveTemporary&) = delete;

 private:
  std::string path_;
};

// Whether a run of this process is using path now.
bool IsLiveTemporary(const std::string& path);

}  // namespace util

#endif  // UTIL_TEMP_NAMES_H_
