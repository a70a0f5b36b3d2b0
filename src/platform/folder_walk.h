// Listing a folder's entries for a walk, without following links.
//
// POSIX: an open folder (a descriptor) whose entries are examined and
// removed relative to it (fstatat, unlinkat, openat), which spares the
// kernel the walk down the whole path; the listing gives names only.
// Windows: FindFirstFileExW (FindExInfoBasic, FIND_FIRST_EX_LARGE_FETCH); the
// listing gives each entry's link status with its name, so no entry needs a
// call of its own, but without identity and link count (device, index and
// links are 0: ask EntryStatus). A symbolic link or junction (a reparse
// point with a name-surrogate tag) is FileKind::kLink and never followed; a
// folder is opened only when it is not one.
//
// Thread safety: a Folder is used by one thread at a time.
#ifndef PLATFORM_FOLDER_WALK_H_
#define PLATFORM_FOLDER_WALK_H_

#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/os_error.h"

namespace platform {

struct FolderListing {
  // Every entry but "." and "..", in no particular order.
  std::vector<std::string> names;
  // The link status of each name, in the same order, where the listing gives
  // it (Windows); empty where it gives names only (POSIX).
  std::vector<FileStatus> statuses;
};

class Folder {
 public:
  Folder() = default;
  ~Folder() { Reset(); }
  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  // Opens the folder at path. With noFollow a symbolic link (junction) at its
  // last element is refused with ErrorKind::kIsLink (Linux: kNotFolder, as
  // it looks for a folder first); a file there is ErrorKind::kNotFolder.
  static OsResult<Folder> Open(std::string_view path, bool noFollow);

  // Opens the entry `name` of this folder, whose whole path is `path`, as a
  // folder, never through a link (refused as Open refuses it): relative to
  // this folder where the platform can.
  OsResult<Folder> OpenChild(const std::string& name,
                             std::string_view path) const;

  // Lists the folder. Called once.
  OsResult<FolderListing> Read();

  // The link status of the entry `name` now, with identity and link count.
  OsResult<FileStatus> EntryStatus(const std::string& name) const;

  // Removes the file `name` of this folder.
  MaybeOsError RemoveEntry(const std::string& name) const;

 private:
  Folder(void* native, std::string path)
      : native_(native), path_(std::move(path)) {}
  void Reset();
  void* native_ = nullptr;  // DIR*; the folder's HANDLE until it is read
  std::string path_;        // Windows: the folder's path
};

}  // namespace platform

#endif  // PLATFORM_FOLDER_WALK_H_
