// The names of the temporary files the service makes beside an image, made
// and recognised here, and the set of those that runs of this process are
// using now.
//
// Pipeline temporaries start with a random version-4 UUID in canonical
// lower-case text (36 characters): "<uuid><ext>" (a second link to the
// source), "<uuid><ext>.out" (the codec's output), "<uuid><ext>try.jpg" (an
// attempt of the target-size search), and the codec programs' own
// temporaries beside an output, "<uuid><ext>.out.tmp" and
// "<uuid><ext>.out.tmp<digits>", and "<uuid><ext>.out.pnm" (the upright copy
// of a turned photo that a WebP conversion hands its encoder). Helpers of
// util/files.h write
// ".tmp-<pid>-<n>" files. The include scan never registers such names, and it
// removes a leftover only when it is provably one (see util/scan.h) and no
// live process is using it.
//
// Liveness across processes: every process registers itself before it makes
// its first pipeline temporary, by holding a lock on a marker file in a
// folder that all processes of the user share (<TempFolder>/imgsvc-live),
// for as long as it lives; the marker's modification time is when it
// registered. A temporary is only ever used by the process that made it,
// after it registered, so a file whose change time is before the
// registration of every other live process, looked at before the markers
// were, is in use by none of them.
//
// Thread safety: every function may be called from any thread.
#ifndef UTIL_TEMP_NAMES_H_
#define UTIL_TEMP_NAMES_H_

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace util {

// --- Making the names. ---

// A fresh name for the second link to a source whose file name is
// sourceName: "<uuid><ext>", with a new random UUID and <ext> the name's
// last "." and what follows ("" without a "."). Fails only when the system
// gives no random bytes.
base::Result<std::string> NewSourceLinkName(std::string_view sourceName);

// The codec's output beside the output path, for a run whose source link
// is named sourceLink: "<uuid><ext>.out". sourceLink may be a name or a
// path (the suffix is appended).
std::string PipelineOutputName(std::string_view sourceLink);

// An attempt of the target-size search, written beside the source link
// while the search runs: sourceLink (a path) followed by "try.jpg".
std::string SearchAttemptPath(std::string_view sourceLink);

// A fresh ".tmp-<pid>-<n>" name for the helpers of util/files.h: this
// process's id and a counter, so unique within the process.
std::string NewHelperTempName();

// --- Recognising them. ---

// Whether the file name (no folder) is one of the temporary names above.
// <ext> is what the pipeline takes from the image's name: empty, or its last
// "." and what follows. Only these exact forms count, so ordinary names
// (upper-case or other-version UUIDs, text before the UUID) are not caught.
bool IsTemporaryName(std::string_view name);

// When the file name is the pipeline's second link to a source,
// "<uuid><ext>" (neither ending in ".out" nor "try.jpg"), its <ext>;
// otherwise nothing.
std::optional<std::string_view> SourceLinkExtension(std::string_view name);

// Whether the file name is one of the pipeline's outputs and what the codec
// programs write beside one: "<uuid><ext>.out", "<uuid><ext>.out.tmp",
// "<uuid><ext>.out.tmp<digits>", "<uuid><ext>.out.pnm", "<uuid><ext>try.jpg".
bool IsPipelineOutputName(std::string_view name);

// Marks path as in use by a run of this process until the guard is
// destroyed. Make the guard before the file is created and keep it until the
// file is gone (removed or renamed away): the scan looks at the file first
// and at the guards after, so it never takes a file in use for a leftover.
// Guards of one path may overlap; the path stays in use until the last goes.
class LiveTemporary {
 public:
  explicit LiveTemporary(std::string path);
  ~LiveTemporary();
  LiveTemporary(const LiveTemporary&) = delete;
  LiveTemporary& operator=(const LiveTemporary&) = delete;

 private:
  std::string path_;  // as the set of live paths knows it
};

// Whether a run of this process is using path now. A path whose file name
// starts with a pipeline temporary's UUID matches a guard of any name with
// the same UUID, in any folder spelling (the UUID is unique to its run, and
// all its files go with it); a ".tmp-" name matches a guard of the same file
// name; other paths match a guard of the same lexically cleaned path.
bool IsLiveTemporary(const std::string& path);

// The earliest registration time (see above) of the other processes that
// are live now: INT64_MAX when there is none, INT64_MIN when it cannot be
// told (the folder cannot be read, a marker not examined). Look at the
// temporaries first, then call this. Markers of ended processes are deleted
// on the way.
int64_t EarliestOtherLiveProcessNs();

// Where processes register, instead of <TempFolder>/imgsvc-live. Set it
// before any guard is made.
void SetLiveRegistryForTesting(std::string folder);

}  // namespace util

#endif  // UTIL_TEMP_NAMES_H_
