#include "platform/win32_util.h"

#include <cstdlib>

#include "platform/files.h"
#include "platform/path_rules.h"
#include "platform/paths.h"
#include "platform/test_fixtures.h"

namespace platform::testing {
namespace {

OsError NotSupported() {
  OsError e = win32::ErrorFromCode(ERROR_NOT_SUPPORTED);
  e.kind = ErrorKind::kNotSupported;
  return e;
}

}  // namespace

MaybeOsError MakeFifo(std::string_view) { return NotSupported(); }

OsResult<std::vector<OpenFile>> OpenFilesOn(std::string_view) {
  return Unexpected(NotSupported());
}

uint32_t SetCreationMask(uint32_t) { return 0; }

bool RenamesOverOpenFiles() {
  static const bool renames = [] {
    OsResult<std::string> dir =
        MakeUniqueFolder(JoinPath(TempFolder(), "rename-probe-"));
    if (!dir) return false;
    const std::string held = JoinPath(*dir, "held");
    const std::string next = JoinPath(*dir, "next");
    bool ok = false;
    {
      OsResult<File> a = File::Create(held, {});
      OsResult<File> b = File::Create(next, {});
      if (a && b) {
        a = File();
        b = File();
        OsResult<File> open = File::OpenForReading(held);
        ok = open && !Rename(next, held);
      }
    }
    RemoveFile(held);
    RemoveFile(next);
    RemoveFolder(*dir);
    return ok;
  }();
  return renames;
}

FileHeldWithoutSharing::FileHeldWithoutSharing(std::string_view path) {
  OsResult<std::wstring> wide = win32::WidePath(path);
  if (!wide) {
    error_ = wide.error();
    return;
  }
  const HANDLE h = ::CreateFileW(wide->c_str(), GENERIC_READ, 0, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error_ = win32::LastError();
    return;
  }
  handle_ = reinterpret_cast<intptr_t>(h);
}

void FileHeldWithoutSharing::Release() {
  if (handle_ == -1) return;
  ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

bool HasFilePrivileges() { return false; }

ScopedNoFilePrivileges::ScopedNoFilePrivileges() = default;
ScopedNoFilePrivileges::~ScopedNoFilePrivileges() = default;

MaybeOsError MountSmallFileSystem(std::string_view, uint64_t) {
  return NotSupported();
}
MaybeOsError RemountReadOnly(std::string_view) { return NotSupported(); }
MaybeOsError Unmount(std::string_view) { return NotSupported(); }

}  // namespace platform::testing
