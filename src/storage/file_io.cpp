// The shared descriptor calls (see file_io.h).
#include "storage/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quendal {
namespace {

// Repeats the POSIX write, read and sync calls until the work is complete or has failed, so
// callers need not handle partial transfers. Errors are built from errno at once, before another
// call can change it; read_at reports only false.
Error system_error() { return make_error(std::strerror(errno)); }

}  // namespace

Status write_all(int fd, std::string_view bytes, std::string_view no_progress) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_error();
    if (n == 0) return make_error(std::string(no_progress));
    // If 4 of 10 bytes were taken, the next round offers the remaining 6.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

bool read_at(int fd, uint64_t offset, uint64_t length, std::string& out) {
  out.resize(static_cast<size_t>(length));
  uint64_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd, out.data() + done, static_cast<size_t>(length - done),
                        static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended early; `out` then keeps its full length, with only the first
    // `done` bytes read.
    if (n <= 0) return false;
    done += static_cast<uint64_t>(n);
  }
  return true;
}

Status sync_file(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return system_error();
  }
  return {};
}

Status sync_file_data(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return system_error();
  }
  return {};
}

Status sync_directory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return system_error();
  Status s;
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    // Break rather than return, so the descriptor is closed on failure too.
    if (errno != EINVAL) s = system_error();
    break;
  }
  ::close(fd);
  return s;
}

}  // namespace quendal
