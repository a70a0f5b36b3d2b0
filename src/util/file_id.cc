/*
 * Turns platform file statuses into FileId records and brings paths into one canonical spelling.
 * The two stat functions report an absent file as an invalid FileId, so callers must test valid()
 * as well as the result. IsInsideFolder compares plain text and is right only for paths that went
 * through the canonical functions first.
 */
#include "util/file_id.h"

#include "platform/path_rules.h"
#include "platform/paths.h"
#include "util/files.h"

namespace util {
namespace {

// A missing file, or a file on the path where a folder should be: nothing
// there, not a failure.
bool IsAbsent(const platform::OsError& e) {
  return e.kind == platform::ErrorKind::kNotFound ||
         e.kind == platform::ErrorKind::kNotFolder;
}

}  // namespace

FileId FileIdOf(const platform::FileStatus& st) {
  FileId id;
  id.dev = st.device;
  id.ino = st.index;
  id.size = st.size;
  id.mtimeNs = st.mtimeNs;
  id.mode = st.mode;
  id.isRegular = st.kind == platform::FileKind::kFile;
  return id;
}

base::Result<FileId> StatId(const std::string& path) {
  auto st = platform::LinkStatus(path);
  if (!st) {
    // The default FileId has size -1, so valid() is false and neither Unchanged nor SameFile can
    // match it.
    if (IsAbsent(st.error())) return FileId{};
    return base::Unexpected(FileError("lstat", path, st.error()));
  }
  return FileIdOf(*st);
}

base::Result<FileId> StatIdFollow(const std::string& path) {
  auto st = platform::Status(path);
  if (!st) {
    if (IsAbsent(st.error())) return FileId{};
    return base::Unexpected(FileError("stat", path, st.error()));
  }
  return FileIdOf(*st);
}

base::Result<FileId> OpenFileId(const platform::File& file,
                                const std::string& path) {
  auto st = file.Status();
  if (!st) return base::Unexpected(FileError("fstat", path, st.error()));
  return FileIdOf(*st);
}

base::Result<std::string> CanonicalFolder(const std::string& dir) {
  auto real = platform::RealPath(dir);
  if (!real) return base::Unexpected(FileError("folder", dir, real.error()));
  return std::move(*real);
}

base::Result<std::string> CanonicalPath(const std::string& path) {
  std::string_view name = platform::FileNameOf(path);
  // A path such as "a/b/.." has no last name to keep, so the whole of it is resolved as a folder.
  if (name.empty() || name == "." || name == "..") {
    return CanonicalFolder(path);
  }
  auto dir = CanonicalFolder(DirOf(path));
  if (!dir) return dir;
  // In the letter case the folder stores, where case is ignored (Windows).
  return platform::JoinPath(*dir, platform::StoredFileName(path));
}

bool IsFolderNotLink(const std::string& path) {
  auto st = platform::LinkStatus(path);
  return st && st->kind == platform::FileKind::kFolder;
}

// A shared prefix is not enough: for folder "/a/b" the path "/a/bc" has 'c' where a separator must
// be. A folder that ends in a separator, such as "/", needs no further one.
bool IsInsideFolder(const std::string& path, const std::string& folder) {
  if (folder.empty()) return false;
  if (path.compare(0, folder.size(), folder) != 0) return false;
  return path.size() == folder.size() || platform::IsSeparator(folder.back()) ||
         platform::IsSeparator(path[folder.size()]);
}

}  // namespace util
