// Fixtures for tests that need more of the operating system than the
// service does: a named pipe, a thread without file privileges, a file held
// open without sharing, a small file system of its own. Linked into tests
// only (testing_util).
//
// Where a platform has no such thing the call fails with
// ErrorKind::kNotSupported, and the test skips itself naming the reason.
//
// Thread safety: as each function says.
#ifndef PLATFORM_TEST_FIXTURES_H_
#define PLATFORM_TEST_FIXTURES_H_

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/os_error.h"

namespace platform::testing {

// Makes a named pipe (fifo) at path. POSIX only.
MaybeOsError MakeFifo(std::string_view path);

// While alive, permission bits count for the file calls of the calling
// thread even when the tests run as root (POSIX: the thread's file-system
// user becomes "nobody"). Does nothing where bits do not apply (Windows) or
// the process is not privileged.
class ScopedNoFilePrivileges {
 public:
  ScopedNoFilePrivileges();
  ~ScopedNoFilePrivileges();
  ScopedNoFilePrivileges(const ScopedNoFilePrivileges&) = delete;
  ScopedNoFilePrivileges& operator=(const ScopedNoFilePrivileges&) = delete;

 private:
  bool dropped_ = false;
};

// The files this process has open on path, and for each whether programs
// the process starts inherit it (POSIX: no FD_CLOEXEC). POSIX only (Linux:
// /proc/self/fd).
struct OpenFile {
  int descriptor;
  bool inherited;
};
OsResult<std::vector<OpenFile>> OpenFilesOn(std::string_view path);

// Whether the process has the privileges ScopedNoFilePrivileges drops
// (root on POSIX); false on Windows.
bool HasFilePrivileges();

// Sets the mask of permission bits new files of the process do not get
// (umask) and returns the one before. Windows has none: returns 0.
uint32_t SetCreationMask(uint32_t mask);

// Whether a file can be renamed over another that is open for reading, as
// the service's readers open files (always on POSIX; on Windows only where
// the file system has POSIX rename semantics, which Wine lacks).
bool RenamesOverOpenFiles();

// A file held open the way a virus scanner or an indexer may hold a new
// file while it reads it: on Windows sharing nothing, so that until Release
// every other open of it, and its rename and removal, are refused with a
// sharing violation; on POSIX a plain open, which stops nothing. Release may
// be called from another thread than the one that opened it (one at a time).
class FileHeldWithoutSharing {
 public:
  explicit FileHeldWithoutSharing(std::string_view path);
  ~FileHeldWithoutSharing() { Release(); }
  FileHeldWithoutSharing(const FileHeldWithoutSharing&) = delete;
  FileHeldWithoutSharing& operator=(const FileHeldWithoutSharing&) = delete;

  // Whether the open succeeded; the error of the open otherwise.
  MaybeOsError error() const { return error_; }
  void Release();

 private:
  intptr_t handle_ = -1;  // a descriptor, or a HANDLE
  MaybeOsError error_;
};

// Mounts a file system of `bytes` bytes in memory at the folder dir (Linux
// tmpfs; needs the right to mount), read-only when asked.
MaybeOsError MountSmallFileSystem(std::string_view dir, uint64_t bytes);
// Makes the file system at dir read-only.
MaybeOsError RemountReadOnly(std::string_view dir);
// Unmounts it (lazily, where it is still in use).
MaybeOsError Unmount(std::string_view dir);

}  // namespace platform::testing

#endif  // PLATFORM_TEST_FIXTURES_H_
