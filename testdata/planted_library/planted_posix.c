// A shared library that must never be loaded: it stands in for a file of
// the thumbnail library's name planted where a library search would look
// (a folder on LD_LIBRARY_PATH, the current folder, beside the program).
// When it is loaded, its constructor writes "<its own path>.loaded", so a
// test sees whether, and from which copy, it was. It exports no entry point
// of the thumbnail library.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

__attribute__((constructor)) static void MarkLoaded(void) {
  Dl_info info;
  if (dladdr((void*)&MarkLoaded, &info) == 0 || info.dli_fname == NULL) return;
  char marker[4096];
  if (snprintf(marker, sizeof marker, "%s.loaded", info.dli_fname) >=
      (int)sizeof marker) {
    return;
  }
  int fd = open(marker, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
}
