// imgsvc-recover: lists the originals the service kept in its cache folder
// and puts one back, also after the service has ended; removes old ones
// that are no longer needed.
//
//   imgsvc-recover [-cacheDir DIR] -list
//   imgsvc-recover [-cacheDir DIR] [-force] -restore PATH
//   imgsvc-recover [-cacheDir DIR] [-force] -restore NAME -to PATH
//   imgsvc-recover [-cacheDir DIR] -prune DAYS [-remove]
//
// -list ends, after an empty line, with the count and size of the kept files
// by kind and in all.
//
// -prune lists every kept file with what it would do ("would remove" or
// "keep") and why, and removes nothing; with -remove it removes them
// ("removed") and drops their records from the index. Only a backup (the
// original of an in-place compression) kept more than DAYS days ago goes,
// and only while its image still holds the file the service recorded
// writing there (the same identity: device and inode or file ID, size,
// modification time), or the copy put back from it: the picture is then
// still there. A file the image was replaced or changed by, an image that is
// gone, a replaced file (it may be the only copy of another picture), an
// unrecorded kept file and one that a running service's records name are
// all kept.
//
// A put-back never destroys a file it cannot prove the service wrote: when
// the file now at the image path is not the one the service recorded placing
// there (or put back there), the restore is refused unless -force is given,
// and then that file is itself kept first. A kept file of a service that
// is still running (its run's marker is locked) is never put back, not even
// with -force or elsewhere with -to: that service may be compressing the
// image, and its own Restore relies on the file. Its name tells its run,
// also while that service is still keeping it (the copy is there before
// its record). Until a run has kept a file for an image it holds nothing
// there, and -restore of that image finds only what earlier runs kept.
//
// A damaged index (a file emptied, cut short or overwritten, a damaged
// line) is warned of, and the kept files that no record names are listed
// as "unrecorded" with an empty image path, their sizes and dates, so that
// they can be looked at and put back by name with -to: nothing says where
// such a file belongs or what the service wrote there, so it goes back only
// where -to says and never over a file there without -force. Image paths
// match by the platform's rules (on Windows ignoring letter case, either
// separator).
//
// Thread safety: call Run from one thread at a time (what it keeps and
// records in the cache folder counts as the process's run, task/cache_store.h).
#ifndef RECOVER_RECOVER_H_
#define RECOVER_RECOVER_H_

#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace recover {

// The usage text, ending with a line feed.
std::string UsageText(std::string_view program);

// Runs the program with args (the words after the program name), writing
// the listing and results to out and usage, warnings and errors to err.
// Returns the exit status: 0 done, 1 failed or refused, 2 bad usage, 3
// listed (or pruned), but the index is damaged or some kept files are
// unrecorded.
int Run(std::string_view program, std::span<const std::string> args,
        std::ostream& out, std::ostream& err);

// One kept file as listed: its kind ("backup" or "replaced"), the image path
// with the bytes that would break a line shown as escapes, the size in
// bytes, the modification time in local time and the kept file's name,
// separated by tabs.
std::string ListLine(std::string_view kind, std::string_view imagePath,
                     int64_t size, int64_t mtimeNs, std::string_view name);

// A path as it is shown: "\\", "\t", "\n", "\r" and "\xNN" for other control
// bytes and for bytes that are not part of valid UTF-8. On Windows, where
// names cannot hold control bytes, the separator "\" stays as it is.
std::string ShownPath(std::string_view path);

}  // namespace recover

#endif  // RECOVER_RECOVER_H_
