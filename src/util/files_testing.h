// A fault hook of util/files for tests: the call that flushes a folder.
//
// Thread safety: the hook is swapped atomically, but a test should set it
// while no other thread is replacing files.
#ifndef UTIL_FILES_TESTING_H_
#define UTIL_FILES_TESTING_H_

namespace util {

// Flushes the open folder fd; like fsync(2), returns 0 or -1 with errno set.
using DirFsyncFn = int (*)(int fd);

// Makes SyncDir (and every replacement that flushes its folder) call fn
// instead of fsync(2); nullptr restores fsync(2). Returns the previous
// function.
DirFsyncFn SetDirFsyncForTesting(DirFsyncFn fn);

}  // namespace util

#endif  // UTIL_FILES_TESTING_H_
