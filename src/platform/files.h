// Files and folders through the operating system: open, read, write, flush,
// status and identity, times and permission bits, rename over a target, a
// second link, removal, folders. One POSIX and one Windows implementation
// (files_posix.cc, files_win32.cc); callers see the same contract, and the
// differences are written down here.
//
// Every path is UTF-8 (platform/paths.h). Every failure is an OsError whose
// kind callers test (ErrorKind::kNotFound, kExists, ...).
//
// Windows specifics:
// - Files are opened sharing read, write and delete, so that an open file of
//   ours never stops another step from renaming or removing it (as on POSIX).
//   Another program may open a file without sharing delete; replacing it
//   then fails with kSharingViolation or kAccessDenied, see Rename.
// - Identity: `device` is the volume serial number, `index` the file's ID on
//   that volume (GetFileInformationByHandleEx FileIdInfo: the 128-bit ID, used
//   as it is when its high half is zero, as on NTFS and FAT, else folded to 64
//   bits; GetFileInformationByHandle's 64-bit index where FileIdInfo is not
//   available). FAT32 and exFAT derive the index from the file's directory
//   entry, so there it names the file only while it keeps its name.
// - Permission bits: Windows has only the read-only attribute. A file reads
//   as 0444 when it is set and 0666 otherwise (folders 0555 and 0777); setting
//   bits sets the attribute exactly when no write bit (0222) is given. The
//   mode a file is created with is ignored.
// - Links: a symbolic link or junction is a reparse point whose tag is a name
//   surrogate; it is FileKind::kLink and never followed where POSIX would not
//   follow. Other reparse points (cloud placeholders, deduplicated files) are
//   ordinary files and folders.
// - Folders cannot be flushed and need not be: SyncFolder does nothing.
//
// Thread safety: File objects are not shared between threads, except that
// ReadAt and Status may be called on one File from several threads at once.
// The free functions may be called from any thread.
#ifndef PLATFORM_FILES_H_
#define PLATFORM_FILES_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/os_error.h"

namespace platform {

enum class FileKind { kFile, kFolder, kLink, kOther };

// What the system says of one file.
struct FileStatus {
  FileKind kind = FileKind::kOther;
  int64_t size = 0;     // bytes
  int64_t mtimeNs = 0;  // modification time, nanoseconds since 1970
  // Change time (data or status, new names included), nanoseconds since
  // 1970: st_ctim; Windows: ChangeTime, or where only a listing tells the
  // status, the later of creation and modification time.
  int64_t changeNs = 0;
  uint32_t mode = 0;    // permission bits (07777), see above for Windows
  uint64_t device = 0;  // device and index together name the file: two
  uint64_t index = 0;   // spellings of one file have the same pair
  uint32_t links = 0;   // names the file has; 0 once it has been deleted
};

class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  struct ReadOptions {
    // Refuse a symbolic link (Windows: a name-surrogate reparse point) at the
    // last element of the path with ErrorKind::kIsLink.
    bool noFollow = false;
    // Open a fifo or device without waiting for a writer (POSIX O_NONBLOCK,
    // O_NOCTTY); the caller checks Status().kind before reading.
    bool noWait = false;
  };
  // Opens an existing file (or, on POSIX, folder) for reading.
  static OsResult<File> OpenForReading(std::string_view path,
                                       ReadOptions options);
  static OsResult<File> OpenForReading(std::string_view path) {
    return OpenForReading(path, ReadOptions{});
  }
  // Opens an existing file for reading and writing.
  static OsResult<File> OpenForUpdate(std::string_view path);

  struct CreateOptions {
    // Fail with ErrorKind::kExists when path is taken; otherwise an existing
    // file is truncated.
    bool exclusive = true;
    // Every write goes to the end of the file, also when several processes
    // write to it.
    bool append = false;
    uint32_t mode = 0666;  // before the process's mask (POSIX only)
  };
  // Creates a file for writing (and reading).
  static OsResult<File> Create(std::string_view path, CreateOptions options);

  bool ok() const;

  // Reads up to n bytes from the current position; 0 at the end.
  OsResult<size_t> Read(char* buf, size_t n);
  // Reads up to n bytes at offset; 0 at or past the end. Does not mix with
  // Read on one File (on Windows it moves the position Read goes on from).
  OsResult<size_t> ReadAt(char* buf, size_t n, uint64_t offset) const;
  // Writes every byte (at the end with CreateOptions::append).
  MaybeOsError WriteAll(std::string_view bytes);
  // Flushes the file's data and metadata to the disk (fsync,
  // FlushFileBuffers).
  MaybeOsError Sync();
  OsResult<FileStatus> Status() const;
  // Sets the modification time (to the nanosecond, as far as the file system
  // keeps it: 100 ns on NTFS, 2 s on FAT); the access time stays.
  MaybeOsError SetModTime(int64_t mtimeNs);
  // Sets the permission bits (07777), see above for Windows.
  MaybeOsError SetPermissions(uint32_t mode);
  // Takes an exclusive lock on the file without waiting (flock, LockFileEx);
  // ErrorKind::kLocked when another open file holds one. The lock goes with
  // the File.
  MaybeOsError TryLock();
  // Closes the file, reporting an error of the close; the destructor closes
  // without one.
  MaybeOsError Close();

 private:
  explicit File(intptr_t handle, bool append)
      : handle_(handle), append_(append) {}
  static constexpr intptr_t kNone = -1;
  intptr_t handle_ = kNone;  // a descriptor, or a HANDLE
  bool append_ = false;
};

// The status of the file at path: of a symbolic link itself (LinkStatus), or
// of what links lead to (Status).
OsResult<FileStatus> LinkStatus(std::string_view path);
OsResult<FileStatus> Status(std::string_view path);

// Renames from to to in one step, replacing a file at to: there is no moment
// without a file at to. The file keeps its identity.
//
// Windows: a rename with POSIX semantics (SetFileInformationByHandle,
// FileRenameInfoEx: Windows 10 1607 and later, NTFS), which replaces a target
// that others hold open sharing delete, as the service's own readers do;
// elsewhere MoveFileExW(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH).
// Both are renames like POSIX's, unlike ReplaceFileW, which would give the
// new content the old file's identity and attributes (a placed result must
// keep the identity recorded for it) and can fail half-way. A read-only
// target is replaced as POSIX does (its attribute is cleared first, and set
// again when the rename still fails). A target held open without sharing
// delete (a viewer, a virus scanner, the indexer; with MoveFileExW any open
// target) is tried again for about a second, then the call fails with
// kSharingViolation or kAccessDenied; either way `from` and `to` are as they
// were.
MaybeOsError Rename(std::string_view from, std::string_view to);

// Renames from to to only while no file is at to: kExists when one is,
// checked and renamed in one step. kNotSupported where the system cannot do
// both in one step (Linux renameat2(RENAME_NOREPLACE) refused by the file
// system); the caller then chooses another way. Windows: MoveFileExW without
// MOVEFILE_REPLACE_EXISTING, one step on every file system; a source held
// open without sharing delete is tried again as in Rename.
MaybeOsError RenameNoReplace(std::string_view from, std::string_view to);

// Swaps the files at a and b in one step (Linux renameat2(RENAME_EXCHANGE));
// both must exist (kNotFound otherwise). Each file keeps its identity.
// kNotSupported where the system or the file system has no such call
// (always on Windows); nothing has moved then.
MaybeOsError Exchange(std::string_view a, std::string_view b);

// Makes to a second name (hard link) of the file at from; to must not exist.
// ErrorKind::kNotSupported when the file system cannot link here (another
// device, FAT32, exFAT, too many links), so that the caller copies instead.
MaybeOsError Link(std::string_view from, std::string_view to);

// Removes the file (not a folder) at path; kNotFound when it is not there.
// On Windows a read-only file is removed as on POSIX.
MaybeOsError RemoveFile(std::string_view path);

// Removes the empty folder at path.
MaybeOsError RemoveFolder(std::string_view path);

// Creates the folder at path (0777 before the mask on POSIX); kExists when
// something is there.
MaybeOsError MakeFolder(std::string_view path);

// Makes link a symbolic link to target (to a folder when `folder`, which
// only Windows tells apart). Windows allows it to administrators and in
// developer mode; elsewhere it fails with kAccessDenied.
MaybeOsError MakeSymbolicLink(std::string_view target, std::string_view link,
                              bool folder);

// Flushes the folder's entries (new names, renames) to the disk. A file
// system that cannot flush a folder is no error; on Windows this does
// nothing.
MaybeOsError SyncFolder(std::string_view path);

// Flushes the data and metadata of the file at path to the disk, also of a
// file without write permission. Windows: the flush opens the file for
// writing; while another program holds it open without sharing write, the
// open is tried again as Rename tries, then the call fails with
// kSharingViolation.
MaybeOsError SyncFile(std::string_view path);

// Sets the permission bits of path (following a link), see above.
MaybeOsError SetPermissions(std::string_view path, uint32_t mode);

// Opens an existing file for reading through stdio, in binary mode, not
// inherited by programs the process starts (libjpeg, libpng and giflib read
// through a FILE*). Close it with fclose.
OsResult<std::FILE*> OpenStdioForReading(std::string_view path);

// Moves the position of a stdio file by delta bytes from where it is, with
// 64-bit offsets (fseeko, _fseeki64).
MaybeOsError SeekStdio(std::FILE* file, int64_t delta);

// Creates a fresh folder with a unique name made of prefix and random
// characters (mkdtemp); prefix is a path whose folder exists. Returns its
// path.
OsResult<std::string> MakeUniqueFolder(std::string_view prefix);

}  // namespace platform

#endif  // PLATFORM_FILES_H_
