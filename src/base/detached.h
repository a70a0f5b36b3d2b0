// Threads that nobody waits for.
//
// RunDetached starts a thread for fn and returns; the thread ends on its own
// when fn returns. std::thread::detach is never called: MinGW-w64's POSIX
// thread library (winpthreads 10) races when a thread that may already have
// ended is detached, and a thread started later can then run with a null
// argument and crash the process (seen under Wine as a page fault in
// libstdc++'s thread start). Instead every such thread is joined, once it
// has finished fn, by one reaper thread, which lives as long as the process.
//
// Thread safety: RunDetached may be called from any thread.
#ifndef BASE_DETACHED_H_
#define BASE_DETACHED_H_

#include <functional>

namespace base {

// Runs fn on a thread of its own. Throws std::system_error, as std::thread
// does, when no thread can be had; fn has then not run.
void RunDetached(std::function<void()> fn);

}  // namespace base

#endif  // BASE_DETACHED_H_
