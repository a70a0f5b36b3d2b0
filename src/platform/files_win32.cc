#include "platform/win32_util.h"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "platform/files.h"

namespace platform {
namespace {

using win32::ErrorFromCode;
using win32::LastError;
using win32::ScopedHandle;
using win32::WidePath;

// Our own handles never stand in the way of a rename or removal.
constexpr DWORD kShareAll =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Codes the MinGW headers may not name.
constexpr DWORD kStoppedOnSymlink = 681;

// Tries of a step on a file another program holds open, and the first
// pause between them (doubled each time: about a second in all).
constexpr int kHeldTries = 11;
constexpr DWORD kFirstPauseMs = 1;

// Another program holding a file open without sharing what a step needs (a
// virus scanner, the indexer, a thumbnail cache) often holds it only for a
// moment. A step that such a holder refuses, and that changes nothing when
// refused, is tried again for about a second: Again(code) tells whether the
// code is such a refusal with a try left, and pauses before it says yes.
class WhileHeld {
 public:
  bool Again(DWORD code) {
    if (code != ERROR_SHARING_VIOLATION && code != ERROR_ACCESS_DENIED &&
        code != ERROR_LOCK_VIOLATION) {
      return false;
    }
    if (tries_ >= kHeldTries) return false;
    ++tries_;
    ::Sleep(pause_);
    pause_ *= 2;
    return true;
  }

 private:
  int tries_ = 1;
  DWORD pause_ = kFirstPauseMs;
};

HANDLE H(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

using win32::IsNameSurrogate;

bool IsLinkReparsePoint(HANDLE h) {
  FILE_ATTRIBUTE_TAG_INFO info;
  if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info,
                                      sizeof info)) {
    return false;
  }
  return (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         IsNameSurrogate(info.ReparseTag);
}

// The attributes with the read-only one set as mode asks; never 0, which
// SetFileAttributesW and FILE_BASIC_INFO take for "leave as it is".
DWORD WithMode(DWORD attrs, uint32_t mode) {
  if ((mode & 0222) == 0) {
    attrs |= FILE_ATTRIBUTE_READONLY;
  } else {
    attrs &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  }
  attrs &= ~static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL);
  return attrs == 0 ? FILE_ATTRIBUTE_NORMAL : attrs;
}

uint64_t FoldFileId(const FILE_ID_128& id) {
  uint64_t low = 0, high = 0;
  for (int i = 7; i >= 0; --i) low = (low << 8) | id.Identifier[i];
  for (int i = 15; i >= 8; --i) high = (high << 8) | id.Identifier[i];
  if (high == 0) return low;
  // ReFS: 128-bit IDs. Folded so that two IDs of one volume practically
  // never meet; the identity is checked with size and time besides.
  return low ^ (high * 0x9E3779B97F4A7C15ull);
}

// linkItself: a name-surrogate reparse point is reported as a link (the
// handle was opened with FILE_FLAG_OPEN_REPARSE_POINT).
OsResult<FileStatus> StatusOfHandle(HANDLE h, bool linkItself) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info)) return Unexpected(LastError());
  FileStatus s;
  const DWORD attrs = info.dwFileAttributes;
  if (linkItself && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
      IsLinkReparsePoint(h)) {
    s.kind = FileKind::kLink;
  } else if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    s.kind = FileKind::kFolder;
  } else if (::GetFileType(h) == FILE_TYPE_DISK) {
    s.kind = FileKind::kFile;
  }
  s.size = static_cast<int64_t>(
      (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  s.mtimeNs = win32::FileTimeToUnixNs(info.ftLastWriteTime);
  s.changeNs =
      std::max(s.mtimeNs, win32::FileTimeToUnixNs(info.ftCreationTime));
  FILE_BASIC_INFO basic;
  if (::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) {
    FILETIME change;
    change.dwLowDateTime = static_cast<DWORD>(basic.ChangeTime.QuadPart);
    change.dwHighDateTime = static_cast<DWORD>(basic.ChangeTime.QuadPart >> 32);
    s.changeNs = std::max(s.changeNs, win32::FileTimeToUnixNs(change));
  }
  s.mode = win32::ModeOfAttributes(attrs);
  s.device = info.dwVolumeSerialNumber;
  s.index =
      (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  s.links = info.nNumberOfLinks;
  FILE_ID_INFO id;
  if (::GetFileInformationByHandleEx(h, FileIdInfo, &id, sizeof id)) {
    s.device = id.VolumeSerialNumber;
    s.index = FoldFileId(id.FileId);
  }
  FILE_STANDARD_INFO standard;
  if (::GetFileInformationByHandleEx(h, FileStandardInfo, &standard,
                                     sizeof standard) &&
      standard.DeletePending) {
    s.links = 0;
  }
  return s;
}

OsResult<ScopedHandle> OpenHandle(std::string_view path, DWORD access,
                                  DWORD disposition, DWORD flags) {
  OsResult<std::wstring> wide = WidePath(path);
  if (!wide) return Unexpected(wide.error());
  ScopedHandle h(::CreateFileW(wide->c_str(), access, kShareAll, nullptr,
                               disposition, flags, nullptr));
  if (!h.ok()) return Unexpected(LastError());
  return h;
}

OsResult<FileStatus> StatusOfPath(std::string_view path, bool linkItself) {
  // Only the attributes are read; backup semantics let a folder be opened.
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (linkItself) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  OsResult<ScopedHandle> h =
      OpenHandle(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, flags);
  if (!h) return Unexpected(h.error());
  return StatusOfHandle(h->get(), linkItself);
}

// Clears the read-only attribute of path when it is set; returns the
// attributes to put back, or 0 when nothing was changed.
DWORD ClearReadOnly(const std::wstring& path) {
  const DWORD attrs = ::GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES ||
      (attrs & FILE_ATTRIBUTE_READONLY) == 0 ||
      (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return 0;
  }
  if (!::SetFileAttributesW(path.c_str(), WithMode(attrs, 0666))) return 0;
  return attrs;
}

// The NT form of a path ("\??\C:\a", "\??\UNC\server\share\a"), which
// SetFileInformationByHandle takes for a new name.
OsResult<std::wstring> NtPath(const std::wstring& path) {
  DWORD need = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (need == 0) return Unexpected(LastError());
  std::wstring full(need, L'\0');
  DWORD got = ::GetFullPathNameW(path.c_str(), need, full.data(), nullptr);
  if (got == 0 || got >= need) return Unexpected(LastError());
  full.resize(got);
  if (full.rfind(L"\\\\?\\", 0) == 0) return L"\\??\\" + full.substr(4);
  if (full.rfind(L"\\\\", 0) == 0) return L"\\??\\UNC\\" + full.substr(2);
  return L"\\??\\" + full;
}

// How a rename is tried; each falls back to the next where the system does
// not have it.
enum class RenameWay {
  // Windows 10 1809 and later on NTFS: POSIX semantics, also over a
  // read-only target.
  kPosixIgnoringReadOnly,
  // Windows 10 1607 and later on NTFS.
  kPosix,
  // Elsewhere (older systems, FAT, shares, Wine).
  kMove,
};

constexpr DWORD kFileRenameInfoEx = 22;  // FILE_INFO_BY_HANDLE_CLASS
constexpr DWORD kRenameReplaceIfExists = 0x1;
constexpr DWORD kRenamePosixSemantics = 0x2;
constexpr DWORD kRenameIgnoreReadOnly = 0x40;

// FILE_RENAME_INFO with the Flags member of newer SDKs.
struct RenameInfoEx {
  DWORD flags;
  HANDLE root;
  DWORD nameBytes;
  WCHAR name[1];
};

// A rename with POSIX semantics: the target's name is taken over even while
// others hold the old target open sharing delete (as the service's own
// readers do, and most programs' readers), which a plain rename refuses.
// Returns the Windows error code.
DWORD PosixRename(const std::wstring& from, const std::wstring& to,
                  DWORD flags) {
  OsResult<std::wstring> target = NtPath(to);
  if (!target) return static_cast<DWORD>(target.error().code);
  ScopedHandle h(::CreateFileW(
      from.c_str(), DELETE | SYNCHRONIZE, kShareAll, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.ok()) return ::GetLastError();
  const size_t bytes = target->size() * sizeof(WCHAR);
  std::vector<char> buf(offsetof(RenameInfoEx, name) + bytes + sizeof(WCHAR));
  auto* info = reinterpret_cast<RenameInfoEx*>(buf.data());
  info->flags = flags;
  info->root = nullptr;
  info->nameBytes = static_cast<DWORD>(bytes);
  std::memcpy(info->name, target->data(), bytes);
  if (!::SetFileInformationByHandle(
          h.get(), static_cast<FILE_INFO_BY_HANDLE_CLASS>(kFileRenameInfoEx),
          info, static_cast<DWORD>(buf.size()))) {
    return ::GetLastError();
  }
  return ERROR_SUCCESS;
}

// One try of a rename, by the first way the system has; `way` remembers it
// for the next try. A rename on one volume is a journaled metadata change:
// write-through (which matters only when a move copies) adds nothing.
DWORD RenameOnce(const std::wstring& from, const std::wstring& to,
                 RenameWay* way) {
  while (*way != RenameWay::kMove) {
    const DWORD flags =
        kRenameReplaceIfExists | kRenamePosixSemantics |
        (*way == RenameWay::kPosixIgnoringReadOnly ? kRenameIgnoreReadOnly : 0);
    const DWORD code = PosixRename(from, to, flags);
    if (code != ERROR_INVALID_PARAMETER && code != ERROR_INVALID_FUNCTION &&
        code != ERROR_NOT_SUPPORTED && code != ERROR_CALL_NOT_IMPLEMENTED) {
      return code;
    }
    *way = *way == RenameWay::kPosixIgnoringReadOnly ? RenameWay::kPosix
                                                     : RenameWay::kMove;
  }
  if (::MoveFileExW(from.c_str(), to.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return ERROR_SUCCESS;
  }
  return ::GetLastError();
}

}  // namespace

File::~File() {
  if (handle_ != kNone) ::CloseHandle(H(handle_));
}

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, kNone)), append_(other.append_) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ != kNone) ::CloseHandle(H(handle_));
    handle_ = std::exchange(other.handle_, kNone);
    append_ = other.append_;
  }
  return *this;
}

bool File::ok() const { return handle_ != kNone; }

OsResult<File> File::OpenForReading(std::string_view path,
                                    ReadOptions options) {
  // Backup semantics: a folder opens too, as on POSIX.
  DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS;
  if (options.noFollow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  OsResult<ScopedHandle> h =
      OpenHandle(path, GENERIC_READ, OPEN_EXISTING, flags);
  if (!h) return Unexpected(h.error());
  FILE_ATTRIBUTE_TAG_INFO tag;
  if (options.noFollow &&
      ::GetFileInformationByHandleEx(h->get(), FileAttributeTagInfo, &tag,
                                     sizeof tag) &&
      (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    if (IsNameSurrogate(tag.ReparseTag)) {
      return Unexpected(ErrorFromCode(kStoppedOnSymlink));
    }
    // Not a link (a cloud placeholder, a deduplicated file): opened again
    // through its filter, which supplies the content.
    h = OpenHandle(path, GENERIC_READ, OPEN_EXISTING,
                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS);
    if (!h) return Unexpected(h.error());
  }
  return File(reinterpret_cast<intptr_t>(h->Release()), false);
}

OsResult<File> File::OpenForUpdate(std::string_view path) {
  OsResult<ScopedHandle> h = OpenHandle(path, GENERIC_READ | GENERIC_WRITE,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  if (!h) return Unexpected(h.error());
  return File(reinterpret_cast<intptr_t>(h->Release()), false);
}

OsResult<File> File::Create(std::string_view path, CreateOptions options) {
  OsResult<ScopedHandle> h = OpenHandle(
      path, GENERIC_READ | GENERIC_WRITE,
      options.exclusive ? CREATE_NEW : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
  if (!h) return Unexpected(h.error());
  return File(reinterpret_cast<intptr_t>(h->Release()), options.append);
}

OsResult<size_t> File::Read(char* buf, size_t n) {
  const DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
  DWORD got = 0;
  if (!::ReadFile(H(handle_), buf, want, &got, nullptr)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return 0;
    return Unexpected(ErrorFromCode(code));
  }
  return static_cast<size_t>(got);
}

OsResult<size_t> File::ReadAt(char* buf, size_t n, uint64_t offset) const {
  const DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  if (!::ReadFile(H(handle_), buf, want, &got, &at)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_HANDLE_EOF) return 0;
    return Unexpected(ErrorFromCode(code));
  }
  return static_cast<size_t>(got);
}

MaybeOsError File::WriteAll(std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD want =
        static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    DWORD wrote = 0;
    OVERLAPPED atEnd = {};
    atEnd.Offset = atEnd.OffsetHigh = 0xFFFFFFFFu;  // the end of the file
    if (!::WriteFile(H(handle_), bytes.data(), want, &wrote,
                     append_ ? &atEnd : nullptr)) {
      return LastError();
    }
    if (wrote == 0) return ErrorFromCode(ERROR_WRITE_FAULT);
    bytes.remove_prefix(wrote);
  }
  return std::nullopt;
}

MaybeOsError File::Sync() {
  if (!::FlushFileBuffers(H(handle_))) return LastError();
  return std::nullopt;
}

OsResult<FileStatus> File::Status() const {
  return StatusOfHandle(H(handle_), false);
}

MaybeOsError File::SetModTime(int64_t mtimeNs) {
  const FILETIME t = win32::UnixNsToFileTime(mtimeNs);
  if (!::SetFileTime(H(handle_), nullptr, nullptr, &t)) return LastError();
  return std::nullopt;
}

MaybeOsError File::SetPermissions(uint32_t mode) {
  FILE_BASIC_INFO info;
  if (!::GetFileInformationByHandleEx(H(handle_), FileBasicInfo, &info,
                                      sizeof info)) {
    return LastError();
  }
  // Zero times are left as they are.
  info.CreationTime.QuadPart = 0;
  info.LastAccessTime.QuadPart = 0;
  info.LastWriteTime.QuadPart = 0;
  info.ChangeTime.QuadPart = 0;
  info.FileAttributes = WithMode(info.FileAttributes, mode);
  if (!::SetFileInformationByHandle(H(handle_), FileBasicInfo, &info,
                                    sizeof info)) {
    return LastError();
  }
  return std::nullopt;
}

MaybeOsError File::TryLock() {
  OVERLAPPED at = {};
  if (!::LockFileEx(H(handle_),
                    LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1,
                    0, &at)) {
    OsError e = LastError();
    if (e.code == ERROR_LOCK_VIOLATION || e.code == ERROR_IO_PENDING) {
      e.kind = ErrorKind::kLocked;
    }
    return e;
  }
  return std::nullopt;
}

MaybeOsError File::Close() {
  if (handle_ == kNone) return std::nullopt;
  if (!::CloseHandle(H(std::exchange(handle_, kNone)))) return LastError();
  return std::nullopt;
}

OsResult<FileStatus> LinkStatus(std::string_view path) {
  return StatusOfPath(path, true);
}

OsResult<FileStatus> Status(std::string_view path) {
  return StatusOfPath(path, false);
}

MaybeOsError Rename(std::string_view from, std::string_view to) {
  OsResult<std::wstring> wfrom = WidePath(from);
  if (!wfrom) return wfrom.error();
  OsResult<std::wstring> wto = WidePath(to);
  if (!wto) return wto.error();
  RenameWay way = RenameWay::kPosixIgnoringReadOnly;
  DWORD readOnlyAttrs = 0;  // of the target, when its attribute was cleared
  WhileHeld held;
  for (bool first = true;; first = false) {
    const DWORD code = RenameOnce(*wfrom, *wto, &way);
    if (code == ERROR_SUCCESS) return std::nullopt;
    if (code == ERROR_ACCESS_DENIED && first) {
      // A folder in the way: no wait helps.
      const DWORD attrs = ::GetFileAttributesW(wto->c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES &&
          (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return ErrorFromCode(code);
      }
      // POSIX replaces a file whatever its permission bits.
      readOnlyAttrs = ClearReadOnly(*wto);
      if (readOnlyAttrs != 0) continue;
    }
    // Another program has the target (or the source) open without sharing
    // delete. Nothing has moved yet, so trying again is safe.
    if (held.Again(code)) continue;
    if (readOnlyAttrs != 0) ::SetFileAttributesW(wto->c_str(), readOnlyAttrs);
    return ErrorFromCode(code);
  }
}

MaybeOsError RenameNoReplace(std::string_view from, std::string_view to) {
  OsResult<std::wstring> wfrom = WidePath(from);
  if (!wfrom) return wfrom.error();
  OsResult<std::wstring> wto = WidePath(to);
  if (!wto) return wto.error();
  // Without MOVEFILE_REPLACE_EXISTING the check for a file at to and the
  // rename are one step of the file system. A source another program holds
  // without sharing delete is waited for as in Rename.
  WhileHeld held;
  for (;;) {
    if (::MoveFileExW(wfrom->c_str(), wto->c_str(), MOVEFILE_WRITE_THROUGH)) {
      return std::nullopt;
    }
    const DWORD code = ::GetLastError();
    if (!held.Again(code)) return ErrorFromCode(code);
  }
}

// Windows has no call that swaps two files in one step (ReplaceFileW moves
// the new content into the old file's identity, and can fail half-way).
MaybeOsError Exchange(std::string_view, std::string_view) {
  return ErrorFromCode(ERROR_NOT_SUPPORTED);
}

MaybeOsError Link(std::string_view from, std::string_view to) {
  OsResult<std::wstring> wfrom = WidePath(from);
  if (!wfrom) return wfrom.error();
  OsResult<std::wstring> wto = WidePath(to);
  if (!wto) return wto.error();
  if (::CreateHardLinkW(wto->c_str(), wfrom->c_str(), nullptr)) {
    return std::nullopt;
  }
  OsError e = LastError();
  // FAT32 and exFAT answer ERROR_INVALID_FUNCTION, a share without links
  // ERROR_NOT_SUPPORTED or ERROR_ACCESS_DENIED (as POSIX's EPERM).
  if (e.code == ERROR_INVALID_FUNCTION || e.code == ERROR_NOT_SUPPORTED ||
      e.code == ERROR_NOT_SAME_DEVICE || e.code == ERROR_TOO_MANY_LINKS ||
      e.code == ERROR_ACCESS_DENIED) {
    e.kind = ErrorKind::kNotSupported;
  }
  return e;
}

MaybeOsError RemoveFile(std::string_view path) {
  OsResult<std::wstring> wide = WidePath(path);
  if (!wide) return wide.error();
  if (::DeleteFileW(wide->c_str())) return std::nullopt;
  DWORD code = ::GetLastError();
  if (code == ERROR_ACCESS_DENIED) {
    // POSIX removes a file whatever its permission bits.
    if (const DWORD attrs = ClearReadOnly(*wide); attrs != 0) {
      if (::DeleteFileW(wide->c_str())) return std::nullopt;
      code = ::GetLastError();
      ::SetFileAttributesW(wide->c_str(), attrs);
    }
  }
  return ErrorFromCode(code);
}

MaybeOsError RemoveFolder(std::string_view path) {
  OsResult<std::wstring> wide = WidePath(path);
  if (!wide) return wide.error();
  if (!::RemoveDirectoryW(wide->c_str())) return LastError();
  return std::nullopt;
}

MaybeOsError MakeFolder(std::string_view path) {
  OsResult<std::wstring> wide = WidePath(path);
  if (!wide) return wide.error();
  if (!::CreateDirectoryW(wide->c_str(), nullptr)) return LastError();
  return std::nullopt;
}

MaybeOsError MakeSymbolicLink(std::string_view target, std::string_view link,
                              bool folder) {
  // A relative target stays relative (to the link's folder), with the
  // separators Windows resolves it by.
  OsResult<std::wstring> wtarget = win32::Utf8ToWide(target);
  if (!wtarget) return wtarget.error();
  for (wchar_t& c : *wtarget) {
    if (c == L'/') c = L'\\';
  }
  OsResult<std::wstring> wlink = WidePath(link);
  if (!wlink) return wlink.error();
  constexpr DWORD kAllowUnprivileged = 0x2;  // developer mode
  DWORD flags = kAllowUnprivileged;
  if (folder) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  if (!::CreateSymbolicLinkW(wlink->c_str(), wtarget->c_str(), flags)) {
    return LastError();
  }
  // Some implementations (Wine) report success and make nothing.
  const DWORD attrs = ::GetFileAttributesW(wlink->c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES ||
      (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return ErrorFromCode(ERROR_NOT_SUPPORTED);
  }
  return std::nullopt;
}

MaybeOsError SyncFolder(std::string_view) {
  // NTFS journals its folder entries; there is no call to flush a folder.
  return std::nullopt;
}

MaybeOsError SyncFile(std::string_view path) {
  OsResult<std::wstring> wide = WidePath(path);
  if (!wide) return wide.error();
  // FlushFileBuffers needs write access, which a read-only file refuses: the
  // attribute is lifted for the flush. Another program holding the file
  // without sharing write (a scanner looking at a new file) is waited for as
  // in Rename; the open changes nothing when it is refused.
  DWORD readOnlyAttrs = 0;
  ScopedHandle h;
  DWORD code = ERROR_SUCCESS;
  WhileHeld held;
  for (bool first = true;; first = false) {
    h = ScopedHandle(::CreateFileW(wide->c_str(), GENERIC_WRITE, kShareAll,
                                   nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
    if (h.ok()) break;
    code = ::GetLastError();
    if (code == ERROR_ACCESS_DENIED && first) {
      readOnlyAttrs = ClearReadOnly(*wide);
      if (readOnlyAttrs != 0) continue;
    }
    if (!held.Again(code)) break;
  }
  MaybeOsError e;
  if (!h.ok()) {
    e = ErrorFromCode(code);
  } else if (!::FlushFileBuffers(h.get())) {
    e = LastError();
  }
  if (readOnlyAttrs != 0) ::SetFileAttributesW(wide->c_str(), readOnlyAttrs);
  return e;
}

MaybeOsError SetPermissions(std::string_view path, uint32_t mode) {
  OsResult<std::wstring> wide = WidePath(path);
  if (!wide) return wide.error();
  const DWORD attrs = ::GetFileAttributesW(wide->c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return LastError();
  if (!::SetFileAttributesW(wide->c_str(), WithMode(attrs, mode))) {
    return LastError();
  }
  return std::nullopt;
}

OsResult<std::FILE*> OpenStdioForReading(std::string_view path) {
  // Opened by CreateFileW rather than _wfopen, which would not share delete:
  // a decoder reading a file must not stop a rename over it. The handle is
  // not inherited (no security attributes ask for it).
  OsResult<ScopedHandle> h =
      OpenHandle(path, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  if (!h) return Unexpected(h.error());
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h->get()),
                                   _O_RDONLY | _O_BINARY);
  if (fd < 0) return Unexpected(ErrnoError(errno));
  h->Release();  // the descriptor owns it now
  std::FILE* f = ::_fdopen(fd, "rb");
  if (f == nullptr) {
    const int err = errno;
    ::_close(fd);
    return Unexpected(ErrnoError(err));
  }
  return f;
}

MaybeOsError SeekStdio(std::FILE* file, int64_t delta) {
  if (::_fseeki64(file, delta, SEEK_CUR) != 0) return ErrnoError(errno);
  return std::nullopt;
}

OsResult<std::string> MakeUniqueFolder(std::string_view prefix) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path(prefix);
    for (int i = 0; i < 6; ++i) path += kChars[random() % 36];
    MaybeOsError e = MakeFolder(path);
    if (!e) return path;
    if (e->kind != ErrorKind::kExists) return Unexpected(*e);
  }
  return Unexpected(ErrorFromCode(ERROR_ALREADY_EXISTS));
}

}  // namespace platform
