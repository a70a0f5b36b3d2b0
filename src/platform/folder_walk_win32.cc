#include "platform/win32_util.h"

#include <algorithm>
#include <utility>

#include "platform/folder_walk.h"
#include "platform/path_rules.h"

namespace platform {
namespace {

using win32::ErrorFromCode;
using win32::LastError;

constexpr DWORD kStoppedOnSymlink = 681;

HANDLE H(void* native) { return static_cast<HANDLE>(native); }

FileStatus FromFindData(const WIN32_FIND_DATAW& d) {
  FileStatus s;
  const DWORD attrs = d.dwFileAttributes;
  // A reparse point whose tag the listing leaves out (0; some emulations
  // do) may be a link: it is never followed either.
  if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
      (d.dwReserved0 == 0 || win32::IsNameSurrogate(d.dwReserved0))) {
    s.kind = FileKind::kLink;
  } else if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    s.kind = FileKind::kFolder;
  } else {
    s.kind = FileKind::kFile;
  }
  s.size = static_cast<int64_t>((static_cast<uint64_t>(d.nFileSizeHigh) << 32) |
                                d.nFileSizeLow);
  s.mtimeNs = win32::FileTimeToUnixNs(d.ftLastWriteTime);
  s.changeNs = std::max(s.mtimeNs, win32::FileTimeToUnixNs(d.ftCreationTime));
  s.mode = win32::ModeOfAttributes(attrs);
  return s;  // no identity, no link count: the listing has neither
}

}  // namespace

Folder::Folder(Folder&& other) noexcept
    : native_(std::exchange(other.native_, nullptr)),
      path_(std::move(other.path_)) {}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    Reset();
    native_ = std::exchange(other.native_, nullptr);
    path_ = std::move(other.path_);
  }
  return *this;
}

void Folder::Reset() {
  if (native_ != nullptr) ::CloseHandle(H(std::exchange(native_, nullptr)));
}

OsResult<Folder> Folder::Open(std::string_view path, bool noFollow) {
  OsResult<std::wstring> wide = win32::WidePath(path);
  if (!wide) return Unexpected(wide.error());
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (noFollow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  // Held without sharing delete until it has been listed, so that no
  // junction can take its place in between. Where another program already
  // holds it with delete access, shared like any other open.
  const DWORD access = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES;
  win32::ScopedHandle h(::CreateFileW(wide->c_str(), access,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, flags, nullptr));
  if (!h.ok() && ::GetLastError() == ERROR_SHARING_VIOLATION) {
    h = win32::ScopedHandle(
        ::CreateFileW(wide->c_str(), access,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, flags, nullptr));
  }
  if (!h.ok()) return Unexpected(LastError());
  FILE_ATTRIBUTE_TAG_INFO tag;
  if (!::GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag,
                                      sizeof tag)) {
    return Unexpected(LastError());
  }
  if (noFollow && (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
      win32::IsNameSurrogate(tag.ReparseTag)) {
    return Unexpected(ErrorFromCode(kStoppedOnSymlink));
  }
  if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return Unexpected(ErrorFromCode(ERROR_DIRECTORY));
  }
  return Folder(h.Release(), std::string(path));
}

OsResult<Folder> Folder::OpenChild(const std::string&,
                                   std::string_view path) const {
  return Open(path, true);
}

OsResult<FolderListing> Folder::Read() {
  OsResult<std::wstring> pattern = win32::WidePath(path_);
  if (!pattern) return Unexpected(pattern.error());
  if (pattern->empty() ||
      (pattern->back() != L'\\' && pattern->back() != L'/' &&
       pattern->back() != L':')) {
    pattern->push_back(L'\\');
  }
  pattern->push_back(L'*');
  FolderListing listing;
  WIN32_FIND_DATAW data;
  HANDLE find = ::FindFirstFileExW(pattern->c_str(), FindExInfoBasic, &data,
                                   FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    Reset();
    // A drive's root has no "." entry: nothing found means empty.
    if (code == ERROR_FILE_NOT_FOUND) return listing;
    return Unexpected(ErrorFromCode(code));
  }
  DWORD code = ERROR_NO_MORE_FILES;
  for (;;) {
    const wchar_t* n = data.cFileName;
    if (!(n[0] == L'.' && (n[1] == L'\0' || (n[1] == L'.' && n[2] == L'\0')))) {
      listing.names.push_back(win32::WideToUtf8(n));
      listing.statuses.push_back(FromFindData(data));
    }
    if (!::FindNextFileW(find, &data)) {
      code = ::GetLastError();
      break;
    }
  }
  ::FindClose(find);
  Reset();
  if (code != ERROR_NO_MORE_FILES) return Unexpected(ErrorFromCode(code));
  return listing;
}

OsResult<FileStatus> Folder::EntryStatus(const std::string& name) const {
  return LinkStatus(JoinPath(path_, name));
}

MaybeOsError Folder::RemoveEntry(const std::string& name) const {
  return RemoveFile(JoinPath(path_, name));
}

}  // namespace platform
