// The fault shim: loaded with LD_PRELOAD into a test process, it stands in
// front of the C library's file calls and fails one of them on demand, so
// that a failing disk is tried from outside the product (nothing of this
// is compiled into it).
//
//   QD_FAULT_DIR=/abs/dir     only paths under it, and the descriptors
//                             opened on them, are counted and failed
//   QD_FAULT=op:n:errno       the n-th call (1-based) of op fails with
//                             errno (EIO, ENOSPC, or a number)
//   QD_FAULT_COUNT=/abs/file  written at exit: "op count" per line
//   QD_FAULT_DELAY=op:n:ms    the n-th call of op first sleeps ms (with
//                             QD_FAULT_MARK, after writing "QD_FAULT
//                             delayed op n"): a crash test kills the
//                             process at that exact point
//   QD_FAULT_MARK=1           the failing call writes "QD_FAULT injected
//                             op n" to standard output, so that a test
//                             sees which of its steps it fell in
//   QD_FAULT_NAME=text        only paths whose last part contains text
//                             (and descriptors opened on them) count, e.g.
//                             payloads.bin.tmp for the calls of a payload
//                             file's rewrite
//
// ops: open (open/openat/creat), write (write/pwrite), fsync (fsync and
// fdatasync), rename (rename/renameat), ftruncate, unlink (unlink and
// unlinkat). Calls on other paths
// and descriptors (Python's own files, standard output) pass untouched.
// A failed call has no effect: it returns before reaching the system.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>

namespace {

enum Op { kOpen, kWrite, kFsync, kRename, kFtruncate, kUnlink, kOpCount };
const char* const kOpNames[kOpCount] = {"open", "write", "fsync", "rename", "ftruncate", "unlink"};

constexpr int kMaxFd = 65536;
std::atomic<bool> g_tracked[kMaxFd];
std::atomic<long> g_counts[kOpCount];

struct Config {
  bool loaded = false;
  char dir[4096] = {0};
  size_t dir_len = 0;
  int fail_op = -1;
  long fail_at = 0;
  int fail_errno = EIO;
  char count_path[4096] = {0};
  char name[256] = {0};
  bool mark = false;
  int delay_op = -1;
  long delay_at = 0;
  long delay_ms = 0;
};
Config g_config;

void load_config() {
  if (g_config.loaded) return;
  g_config.loaded = true;
  if (const char* d = getenv("QD_FAULT_DIR")) {
    snprintf(g_config.dir, sizeof g_config.dir, "%s", d);
    g_config.dir_len = strlen(g_config.dir);
    while (g_config.dir_len > 1 && g_config.dir[g_config.dir_len - 1] == '/')
      g_config.dir[--g_config.dir_len] = 0;
  }
  g_config.mark = getenv("QD_FAULT_MARK") != nullptr;
  if (const char* n = getenv("QD_FAULT_NAME")) snprintf(g_config.name, sizeof g_config.name, "%s", n);
  if (const char* f = getenv("QD_FAULT_DELAY")) {
    char op[32] = {0};
    if (sscanf(f, "%31[a-z]:%ld:%ld", op, &g_config.delay_at, &g_config.delay_ms) == 3)
      for (int i = 0; i < kOpCount; ++i)
        if (strcmp(op, kOpNames[i]) == 0) g_config.delay_op = i;
  }
  if (const char* c = getenv("QD_FAULT_COUNT")) snprintf(g_config.count_path, sizeof g_config.count_path, "%s", c);
  if (const char* f = getenv("QD_FAULT")) {
    char op[32] = {0}, err[32] = {0};
    long n = 0;
    if (sscanf(f, "%31[a-z]:%ld:%31s", op, &n, err) == 3) {
      for (int i = 0; i < kOpCount; ++i)
        if (strcmp(op, kOpNames[i]) == 0) g_config.fail_op = i;
      g_config.fail_at = n;
      if (strcmp(err, "EIO") == 0) g_config.fail_errno = EIO;
      else if (strcmp(err, "ENOSPC") == 0) g_config.fail_errno = ENOSPC;
      else g_config.fail_errno = atoi(err);
    }
  }
}

bool under_dir(const char* path) {
  load_config();
  if (g_config.dir_len == 0 || path == nullptr) return false;
  char abs[8192];
  if (path[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) return false;
    snprintf(abs, sizeof abs, "%s/%s", cwd, path);
    path = abs;
  }
  if (strncmp(path, g_config.dir, g_config.dir_len) != 0 ||
      (path[g_config.dir_len] != 0 && path[g_config.dir_len] != '/'))
    return false;
  if (g_config.name[0] == 0) return true;
  const char* last = strrchr(path, '/');
  return strstr(last ? last + 1 : path, g_config.name) != nullptr;
}

bool tracked(int fd) { return fd >= 0 && fd < kMaxFd && g_tracked[fd].load(); }

void track(int fd, bool on) {
  if (fd >= 0 && fd < kMaxFd) g_tracked[fd].store(on);
}

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Writes "QD_FAULT <what> <op> <n>" to standard output when asked to.
void mark(const char* what, Op op, long n) {
  if (!g_config.mark) return;
  using Fn = ssize_t (*)(int, const void*, size_t);
  static Fn real_write = next<Fn>("write");
  char line[80];
  int len = snprintf(line, sizeof line, "QD_FAULT %s %s %ld\n", what, kOpNames[op], n);
  (void)!real_write(1, line, static_cast<size_t>(len));
}

// Counts a call; true when this one is to fail (errno is then set).
bool should_fail(Op op) {
  load_config();
  long n = g_counts[op].fetch_add(1) + 1;
  if (g_config.delay_op == op && n == g_config.delay_at) {
    mark("delayed", op, n);
    usleep(static_cast<useconds_t>(g_config.delay_ms * 1000));
  }
  if (g_config.fail_op == op && n == g_config.fail_at) {
    mark("injected", op, n);
    errno = g_config.fail_errno;
    return true;
  }
  return false;
}


int do_open(const char* name, int dirfd, const char* path, int flags, mode_t mode) {
  bool ours = (dirfd == AT_FDCWD || path[0] == '/') && under_dir(path);
  if (ours && should_fail(kOpen)) return -1;
  int fd;
  if (dirfd == AT_FDCWD && strcmp(name, "openat") != 0 && strcmp(name, "openat64") != 0) {
    using Fn = int (*)(const char*, int, ...);
    static Fn real_open = next<Fn>("open");
    fd = real_open(path, flags, mode);
  } else {
    using Fn = int (*)(int, const char*, int, ...);
    static Fn real_openat = next<Fn>("openat");
    fd = real_openat(dirfd, path, flags, mode);
  }
  if (fd >= 0) track(fd, ours);
  return fd;
}

mode_t mode_arg(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

__attribute__((destructor)) void write_counts() {
  if (g_config.count_path[0] == 0) return;
  FILE* f = fopen(g_config.count_path, "w");
  if (f == nullptr) return;
  for (int i = 0; i < kOpCount; ++i) fprintf(f, "%s %ld\n", kOpNames[i], g_counts[i].load());
  fclose(f);
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return do_open("open", AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return do_open("open", AT_FDCWD, path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return do_open("openat", dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return do_open("openat", dirfd, path, flags, mode);
}

int creat(const char* path, mode_t mode) {
  return do_open("open", AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

int close(int fd) {
  using Fn = int (*)(int);
  static Fn real = next<Fn>("close");
  track(fd, false);
  return real(fd);
}

ssize_t write(int fd, const void* buf, size_t n) {
  using Fn = ssize_t (*)(int, const void*, size_t);
  static Fn real = next<Fn>("write");
  if (tracked(fd) && should_fail(kWrite)) return -1;
  return real(fd, buf, n);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
  using Fn = ssize_t (*)(int, const void*, size_t, off_t);
  static Fn real = next<Fn>("pwrite");
  if (tracked(fd) && should_fail(kWrite)) return -1;
  return real(fd, buf, n, at);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off_t at) {
  using Fn = ssize_t (*)(int, const void*, size_t, off_t);
  static Fn real = next<Fn>("pwrite64");
  if (tracked(fd) && should_fail(kWrite)) return -1;
  return real(fd, buf, n, at);
}

int fsync(int fd) {
  using Fn = int (*)(int);
  static Fn real = next<Fn>("fsync");
  if (tracked(fd) && should_fail(kFsync)) return -1;
  return real(fd);
}

int fdatasync(int fd) {
  using Fn = int (*)(int);
  static Fn real = next<Fn>("fdatasync");
  if (tracked(fd) && should_fail(kFsync)) return -1;
  return real(fd);
}

int rename(const char* from, const char* to) {
  using Fn = int (*)(const char*, const char*);
  static Fn real = next<Fn>("rename");
  if ((under_dir(from) || under_dir(to)) && should_fail(kRename)) return -1;
  return real(from, to);
}

int renameat(int fromfd, const char* from, int tofd, const char* to) {
  using Fn = int (*)(int, const char*, int, const char*);
  static Fn real = next<Fn>("renameat");
  if ((under_dir(from) || under_dir(to)) && should_fail(kRename)) return -1;
  return real(fromfd, from, tofd, to);
}

int unlink(const char* path) {
  using Fn = int (*)(const char*);
  static Fn real = next<Fn>("unlink");
  if (under_dir(path) && should_fail(kUnlink)) return -1;
  return real(path);
}

int unlinkat(int dirfd, const char* path, int flags) {
  using Fn = int (*)(int, const char*, int);
  static Fn real = next<Fn>("unlinkat");
  if (dirfd == AT_FDCWD && under_dir(path) && should_fail(kUnlink)) return -1;
  return real(dirfd, path, flags);
}

int ftruncate(int fd, off_t length) {
  using Fn = int (*)(int, off_t);
  static Fn real = next<Fn>("ftruncate");
  if (tracked(fd) && should_fail(kFtruncate)) return -1;
  return real(fd, length);
}

int ftruncate64(int fd, off_t length) {
  using Fn = int (*)(int, off_t);
  static Fn real = next<Fn>("ftruncate64");
  if (tracked(fd) && should_fail(kFtruncate)) return -1;
  return real(fd, length);
}

}  // extern "C"
