#include <cstdlib>

#include "platform/test_fixtures.h"
#include "platform/win32_util.h"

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

bool HasFilePrivileges() { return false; }

ScopedNoFilePrivileges::ScopedNoFilePrivileges() = default;
ScopedNoFilePrivileges::~ScopedNoFilePrivileges() = default;

MaybeOsError MountSmallFileSystem(std::string_view, uint64_t) {
  return NotSupported();
}
MaybeOsError RemountReadOnly(std::string_view) { return NotSupported(); }
MaybeOsError Unmount(std::string_view) { return NotSupported(); }

}  // namespace platform::testing
