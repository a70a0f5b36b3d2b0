// Hooks of util/files for tests: the call that flushes a folder, and a step
// of ReplaceFileIfStill.
//
// Thread safety: the hook is swapped atomically, but a test should set it
// while no other thread is replacing files.
#ifndef UTIL_FILES_TESTING_H_
#define UTIL_FILES_TESTING_H_

#include <string>

#include "platform/os_error.h"

namespace util {

// Flushes the folder dir, as platform::SyncFolder does.
using DirSyncFn = platform::MaybeOsError (*)(const std::string& dir);

// Makes SyncDir (and every replacement that flushes its folder) call fn
// instead of platform::SyncFolder; nullptr restores it. Returns the previous
// function (nullptr for platform::SyncFolder).
DirSyncFn SetDirSyncForTesting(DirSyncFn fn);

// Makes ReplaceFileIfStill call fn(target) just before each system call
// that could place its file (the exchange, the no-replace rename, the link,
// the plain rename), where another program's write would fall last; nullptr
// removes it. Returns the previous function.
using BeforePlaceFn = void (*)(const std::string& target);
BeforePlaceFn SetBeforePlaceForTesting(BeforePlaceFn fn);

}  // namespace util

#endif  // UTIL_FILES_TESTING_H_
