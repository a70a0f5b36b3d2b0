// Small file helpers: the plain copy that backups start from, and the durable
// steps every file replacement is built of (flush a file and its folder, a
// second link to a file, write-then-rename).
//
// Errors name the operation and the path ("open /a/b: No such file or
// directory"); each is a fresh error.
//
// A replacement (ReplaceFile, CopyFileDurably, WriteFileReplacing) succeeds
// once its rename has happened: the target then holds the new content. A
// failure to flush the folder after that is logged as a warning, not
// returned, so that no caller mistakes a placed file for an unchanged target.
//
// Thread safety: no shared state but the test hook of files_testing.h and
// the folder flushes that concurrent callers share (SyncDir); callers give
// concurrent calls distinct target paths.
#ifndef UTIL_FILES_H_
#define UTIL_FILES_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/os_error.h"
#include "util/file_id.h"

namespace util {

// An error "<op> <path>: <the system's text of err>".
base::Error FileError(std::string_view op, const std::string& path,
                      const platform::OsError& err);

// How a failed call on a file reads, for callers whose messages word the
// system's text their own way (FileError's signature).
using FileErrorFn = base::Error (*)(std::string_view op,
                                    const std::string& path,
                                    const platform::OsError& err);

// Copies srcPath to dstPath: creates dstPath's folder (with parents, 0777)
// when it does not exist, creates or truncates dstPath (0777 before the
// process's mask) and copies every byte. A failed copy can leave a partial
// target. Not durable: see CopyFileDurably.
base::MaybeError CopyFile(const std::string& srcPath,
                          const std::string& dstPath);

// Flushes the file's data and metadata to disk.
base::MaybeError SyncFile(const std::string& path);
// Flushes a folder, making renames and new links in it durable: returns once
// a flush that started after the call has ended, with its outcome. Calls for
// one folder (spelt the same) share flushes: those made while a flush runs
// wait for the next one, which serves them all.
base::MaybeError SyncDir(const std::string& dir);

// The folder part of path by the platform's rules (platform/path_rules.h):
// "." when there is none, the root ("/", "C:\", "\\server\share\") when the
// last element sits in it.
std::string DirOf(const std::string& path);

// Makes dst a second name of src: a hard link, or where the file system
// refuses links (another device, no link support) an exclusive copy. dst must
// not exist. Returns whether a link was made.
base::Result<bool> LinkOrCopy(const std::string& src, const std::string& dst);

// Puts the file tmp in place of target in one step: flushes tmp, renames it
// over target and flushes target's folder. target is never absent: it holds
// either its old content or tmp's. An error means the rename did not happen:
// target is unchanged and tmp is left for the caller. Success means target
// holds tmp's content, even when the folder flush failed (logged).
base::MaybeError ReplaceFile(const std::string& tmp, const std::string& target);

// What a guarded replacement found at its target.
enum class TargetFound {
  kExpected,  // the file expected (or, expecting none, no file): placed
  kChanged,   // another file, or the expected one written since
  kGone,      // no file where one was expected
  kAppeared,  // a file where none was expected
};

// ReplaceFile, but only while target still holds the file expected (by
// FileId::Unchanged) or, when expected is invalid, no file at all. Anything
// but kExpected means nothing was placed: the file at target is untouched
// and tmp is left for the caller.
//
// The check and the rename are made one step where the system allows it:
//   - a free target: a rename that refuses a taken name (Linux
//     renameat2(RENAME_NOREPLACE), else a hard link and the removal of tmp;
//     MoveFileExW without replacing on Windows);
//   - a taken target (Linux): the two files are swapped in one step
//     (RENAME_EXCHANGE) and what came out is checked; a file that is not the
//     one expected is swapped back, so whoever put it there finds it again,
//     and the file that was expected is removed otherwise.
// Where neither is offered (Windows for a taken target, a Linux file system
// without the exchange and without links) the target is checked just before
// a plain replacing rename: a file put there between the check and the
// rename, a window of a few system calls, is replaced.
//
// An error means the system failed; the target then holds what it held,
// except when a swap back failed: the error names where the file found at
// target is now.
base::Result<TargetFound> ReplaceFileIfStill(const std::string& tmp,
                                             const std::string& target,
                                             const FileId& expected);

// A fresh name in dst's folder for a temporary file: short (independent of
// dst's own length), unique within the process and hidden.
std::string TempNameBeside(const std::string& dst);

// Copies srcPath over dstPath durably: the bytes go to a temporary file
// beside dstPath, are flushed and renamed over dstPath. dstPath's folder is
// created as CopyFile does. The new file takes srcPath's permission bits
// (07777) and modification time (to the nanosecond, as far as dstPath's file
// system keeps it), so a backup keeps its image's and a restored image gets
// its own back. On failure dstPath is unchanged and the temporary file is
// removed; success means dstPath holds the copy, even when the folder flush
// after the rename failed (logged).
base::MaybeError CopyFileDurably(const std::string& srcPath,
                                 const std::string& dstPath);

// Writes bytes over path by write-then-rename (0666 before the mask). With
// durable, the data and the rename are flushed; a failed flush of the folder
// after the rename is logged, not returned. On failure path is unchanged.
base::MaybeError WriteFileReplacing(const std::string& path,
                                    std::string_view bytes, bool durable);

// Writes bytes to path, created or truncated (0666 before the mask). Not
// durable, and a failure can leave a partial file: for scratch files only.
base::MaybeError WriteWholeFile(const std::string& path,
                                const std::string& bytes);

// Every byte of the file at path, read through a file that programs started
// meanwhile do not inherit. A failure is describe("open" or "read", path,
// the system's error).
base::Result<std::string> ReadWholeFile(const std::string& path,
                                        FileErrorFn describe = FileError);

// Sets the permission bits of path to mode & 07777, as chmod(2) does
// (following a symbolic link); on Windows only the read-only attribute
// (platform/files.h).
base::MaybeError SetPermissions(const std::string& path, uint32_t mode);

// Removes a file; a missing file is not an error.
base::MaybeError RemoveFile(const std::string& path);

}  // namespace util

#endif  // UTIL_FILES_H_
