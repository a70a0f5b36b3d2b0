// A fault-injection library for the end-to-end tests, preloaded into the
// service (LD_PRELOAD). On every intercepted call it reads the control file
// named by the environment variable FAULT_CONTROL; a missing or unreadable
// file, or no FAULT_CONTROL at all, means no faults, and the call goes
// straight to the C library. A test switches faults on and off while the
// service runs by writing or deleting that file.
//
// Control lines (others are ignored; at most kMaxRules are read):
//   fsync_dir <errno> [<path-prefix>]   fsync/fdatasync on a folder fails
//   write_enospc <path-prefix>          write/pwrite/writev (and the kernel
//                                       copies copy_file_range, sendfile)
//                                       into a file fails with ENOSPC
//   link <errno> <path-prefix>          link/linkat to a new path fails
//   rename <errno> <path-prefix>        rename/renameat/renameat2 to a new
//                                       path fails
// The path of a descriptor is what /proc/self/fd/N names (the resolved
// path); the path of link and rename is the new path as the caller wrote it,
// made absolute against the working folder when relative. A prefix matches
// by plain byte comparison.
//
// The hot path allocates nothing: the control file is read into a stack
// buffer with open/read/close, and errno is kept as it was unless a fault is
// injected. Thread safety: no shared mutable state except the resolved
// function pointers, which are written once per symbol with the same value.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

enum { kMaxRules = 16, kControlBytes = 4096 };

enum Kind { kFsyncDir, kWriteEnospc, kLink, kRename };

struct Rule {
  enum Kind kind;
  int err;
  const char* prefix;  // points into the control buffer; "" matches all
  size_t prefixLen;
};

struct Control {
  char buf[kControlBytes];
  struct Rule rules[kMaxRules];
  int n;
};

// Reads the control file with raw system calls, so that nothing here goes
// through an intercepted function. Returns the number of rules.
static int readControl(struct Control* c) {
  c->n = 0;
  const char* name = getenv("FAULT_CONTROL");
  if (name == NULL || name[0] == '\0') return 0;
  int fd = (int)syscall(SYS_openat, AT_FDCWD, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t len = 0;
  for (;;) {
    ssize_t r = syscall(SYS_read, fd, c->buf + len, sizeof c->buf - 1 - len);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    len += (size_t)r;
    if (len == sizeof c->buf - 1) break;
  }
  syscall(SYS_close, fd);
  c->buf[len] = '\0';

  char* save = NULL;
  for (char* line = strtok_r(c->buf, "\n", &save); line && c->n < kMaxRules;
       line = strtok_r(NULL, "\n", &save)) {
    char* words[3] = {NULL, NULL, NULL};
    int w = 0;
    char* wsave = NULL;
    for (char* t = strtok_r(line, " \t\r", &wsave); t && w < 3;
         t = strtok_r(NULL, " \t\r", &wsave)) {
      words[w++] = t;
    }
    if (w == 0) continue;
    struct Rule* r = &c->rules[c->n];
    r->prefix = "";
    r->err = 0;
    if (strcmp(words[0], "fsync_dir") == 0 && w >= 2) {
      r->kind = kFsyncDir;
      r->err = atoi(words[1]);
      if (w == 3) r->prefix = words[2];
    } else if (strcmp(words[0], "write_enospc") == 0 && w >= 2) {
      r->kind = kWriteEnospc;
      r->err = ENOSPC;
      r->prefix = words[1];
    } else if (strcmp(words[0], "link") == 0 && w == 3) {
      r->kind = kLink;
      r->err = atoi(words[1]);
      r->prefix = words[2];
    } else if (strcmp(words[0], "rename") == 0 && w == 3) {
      r->kind = kRename;
      r->err = atoi(words[1]);
      r->prefix = words[2];
    } else {
      continue;
    }
    if (r->err <= 0) continue;
    r->prefixLen = strlen(r->prefix);
    c->n++;
  }
  return c->n;
}

// The errno of the first rule of this kind whose prefix starts path, or 0.
static int match(const struct Control* c, enum Kind kind, const char* path) {
  for (int i = 0; i < c->n; i++) {
    const struct Rule* r = &c->rules[i];
    if (r->kind != kind) continue;
    if (r->prefixLen == 0 || strncmp(path, r->prefix, r->prefixLen) == 0) {
      return r->err;
    }
  }
  return 0;
}

static int hasKind(const struct Control* c, enum Kind kind) {
  for (int i = 0; i < c->n; i++) {
    if (c->rules[i].kind == kind) return 1;
  }
  return 0;
}

// The resolved path of an open descriptor into out; "" when unknown.
static void fdPath(int fd, char* out, size_t size) {
  char proc[64];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(proc, out, size - 1);
  out[n < 0 ? 0 : n] = '\0';
}

// path made absolute against the working folder (or against dirfd) into out.
static void absolutePath(int dirfd, const char* path, char* out, size_t size) {
  out[0] = '\0';
  if (path == NULL) return;
  if (path[0] == '/') {
    snprintf(out, size, "%s", path);
    return;
  }
  char base[PATH_MAX];
  if (dirfd == AT_FDCWD) {
    if (getcwd(base, sizeof base) == NULL) base[0] = '\0';
  } else {
    fdPath(dirfd, base, sizeof base);
  }
  snprintf(out, size, "%s/%s", base, path);
}

// The errno to inject for an operation of kind on descriptor fd, or 0.
// Keeps errno unchanged.
static int faultForFd(enum Kind kind, int fd) {
  int saved = errno;
  struct Control c;
  int err = 0;
  if (readControl(&c) > 0 && hasKind(&c, kind)) {
    int isDirOk = 1;
    if (kind == kFsyncDir) {
      struct stat st;
      isDirOk = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (isDirOk) {
      char path[PATH_MAX];
      fdPath(fd, path, sizeof path);
      if (path[0] == '/') err = match(&c, kind, path);
    }
  }
  errno = saved;
  return err;
}

// The errno to inject for an operation of kind whose new path is path, or 0.
static int faultForPath(enum Kind kind, int dirfd, const char* path) {
  int saved = errno;
  struct Control c;
  int err = 0;
  if (readControl(&c) > 0 && hasKind(&c, kind)) {
    char abs[PATH_MAX + 64];
    absolutePath(dirfd, path, abs, sizeof abs);
    err = match(&c, kind, abs);
  }
  errno = saved;
  return err;
}

#define REAL(ret, name, ...)                                    \
  static ret (*real_##name)(__VA_ARGS__);                       \
  if (real_##name == NULL) {                                    \
    real_##name = (ret(*)(__VA_ARGS__))dlsym(RTLD_NEXT, #name); \
  }

#define FAIL_WITH(err, value) \
  do {                        \
    errno = (err);            \
    return (value);           \
  } while (0)

int fsync(int fd) {
  REAL(int, fsync, int);
  int err = faultForFd(kFsyncDir, fd);
  if (err) FAIL_WITH(err, -1);
  return real_fsync(fd);
}

int fdatasync(int fd) {
  REAL(int, fdatasync, int);
  int err = faultForFd(kFsyncDir, fd);
  if (err) FAIL_WITH(err, -1);
  return real_fdatasync(fd);
}

ssize_t write(int fd, const void* buf, size_t n) {
  REAL(ssize_t, write, int, const void*, size_t);
  int err = faultForFd(kWriteEnospc, fd);
  if (err) FAIL_WITH(err, -1);
  return real_write(fd, buf, n);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
  REAL(ssize_t, pwrite, int, const void*, size_t, off_t);
  int err = faultForFd(kWriteEnospc, fd);
  if (err) FAIL_WITH(err, -1);
  return real_pwrite(fd, buf, n, off);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t off) {
  REAL(ssize_t, pwrite64, int, const void*, size_t, off64_t);
  int err = faultForFd(kWriteEnospc, fd);
  if (err) FAIL_WITH(err, -1);
  return real_pwrite64(fd, buf, n, off);
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
  REAL(ssize_t, writev, int, const struct iovec*, int);
  int err = faultForFd(kWriteEnospc, fd);
  if (err) FAIL_WITH(err, -1);
  return real_writev(fd, iov, count);
}

ssize_t copy_file_range(int in, off64_t* inOff, int out, off64_t* outOff,
                        size_t n, unsigned int flags) {
  REAL(ssize_t, copy_file_range, int, off64_t*, int, off64_t*, size_t,
       unsigned int);
  int err = faultForFd(kWriteEnospc, out);
  if (err) FAIL_WITH(err, -1);
  return real_copy_file_range(in, inOff, out, outOff, n, flags);
}

ssize_t sendfile(int out, int in, off_t* off, size_t n) {
  REAL(ssize_t, sendfile, int, int, off_t*, size_t);
  int err = faultForFd(kWriteEnospc, out);
  if (err) FAIL_WITH(err, -1);
  return real_sendfile(out, in, off, n);
}

ssize_t sendfile64(int out, int in, off64_t* off, size_t n) {
  REAL(ssize_t, sendfile64, int, int, off64_t*, size_t);
  int err = faultForFd(kWriteEnospc, out);
  if (err) FAIL_WITH(err, -1);
  return real_sendfile64(out, in, off, n);
}

int link(const char* from, const char* to) {
  REAL(int, link, const char*, const char*);
  int err = faultForPath(kLink, AT_FDCWD, to);
  if (err) FAIL_WITH(err, -1);
  return real_link(from, to);
}

int linkat(int fromDir, const char* from, int toDir, const char* to,
           int flags) {
  REAL(int, linkat, int, const char*, int, const char*, int);
  int err = faultForPath(kLink, toDir, to);
  if (err) FAIL_WITH(err, -1);
  return real_linkat(fromDir, from, toDir, to, flags);
}

int rename(const char* from, const char* to) {
  REAL(int, rename, const char*, const char*);
  int err = faultForPath(kRename, AT_FDCWD, to);
  if (err) FAIL_WITH(err, -1);
  return real_rename(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
  REAL(int, renameat, int, const char*, int, const char*);
  int err = faultForPath(kRename, toDir, to);
  if (err) FAIL_WITH(err, -1);
  return real_renameat(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to,
              unsigned int flags) {
  REAL(int, renameat2, int, const char*, int, const char*, unsigned int);
  int err = faultForPath(kRename, toDir, to);
  if (err) FAIL_WITH(err, -1);
  return real_renameat2(fromDir, from, toDir, to, flags);
}
