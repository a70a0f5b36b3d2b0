// Small file helpers: the plain copy that backups start from, and the durable
// steps every file replacement is built of (flush a file and its folder, a
// second link to a file, write-then-rename).
//
// Errors name the operation and the path ("open /a/b: No such file or
// directory"); each is a fresh error.
//
// Thread safety: no shared state; callers give concurrent calls distinct
// target paths.
#ifndef UTIL_FILES_H_
#define UTIL_FILES_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace util {

// An error "<op> <path>: <text of errno err>".
base::Error FileError(std::string_view op, const std::string& path, int err);

// Copies srcPath to dstPath: creates dstPath's folder (with parents, 0777)
// when it does not exist, creates or truncates dstPath (0777 before the
// process's mask) and copies every byte. A failed copy can leave a partial
// target. Not durable: see CopyFileDurably.
base::MaybeError CopyFile(const std::string& srcPath,
                          const std::string& dstPath);

// Flushes the file's data and metadata to disk.
base::MaybeError SyncFile(const std::string& path);
// Flushes a folder, making renames and new links in it durable.
base::MaybeError SyncDir(const std::string& dir);

// The folder part of path ("." when there is none, "/" for the root).
std::string DirOf(const std::string& path);

// Makes dst a second name of src: a hard link, or where the file system
// refuses links (another device, no link support) an exclusive copy. dst must
// not exist. Returns whether a link was made.
base::Result<bool> LinkOrCopy(const std::string& src, const std::string& dst);

// Puts the file tmp in place of target in one step: flushes tmp, renames it
// over target and flushes target's folder. target is never absent: it holds
// either its old content or tmp's. On failure tmp is left for the caller.
base::MaybeError ReplaceFile(const std::string& tmp, const std::string& target);

// A fresh name in dst's folder for a temporary file: short (independent of
// dst's own length), unique within the process and hidden.
std::string TempNameBeside(const std::string& dst);

// Copies srcPath over dstPath durably: the bytes go to a temporary file
// beside dstPath, are flushed and renamed over dstPath. dstPath's folder is
// created as CopyFile does. The new file takes the permission bits of the
// file it replaces, or of srcPath when there is none. On failure dstPath is
// unchanged and the temporary file is removed.
base::MaybeError CopyFileDurably(const std::string& srcPath,
                                 const std::string& dstPath);

// Writes bytes over path by write-then-rename (0666 before the mask). With
// durable, the data and the rename are flushed. On failure path is
// unchanged.
base::MaybeError WriteFileReplacing(const std::string& path,
                                    std::string_view bytes, bool durable);

// Writes bytes to path, created or truncated (0666 before the mask). Not
// durable, and a failure can leave a partial file: for scratch files only.
base::MaybeError WriteWholeFile(const std::string& path,
                                const std::string& bytes);

// Every byte of the file at path.
base::Result<std::string> ReadWholeFile(const std::string& path);

// Sets the permission bits (07777) of the file at path.
base::MaybeError SetPermissions(const std::string& path, uint32_t mode);

// Removes a file; a missing file is not an error.
base::MaybeError RemoveFile(const std::string& path);

}  // namespace util

#endif  // UTIL_FILES_H_
