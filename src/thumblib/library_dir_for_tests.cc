// Linked into test programs that reach the thumbnail library: before main,
// points the binding at the tool folder where the build puts libepeg.so, as
// the service's -binDir does.
#include "thumblib/thumb_library.h"

namespace thumblib {
namespace {

const bool kLibraryDirSet = [] {
  SetLibraryDir(TOOL_BIN_DIR);
  return true;
}();

}  // namespace
}  // namespace thumblib
