// The log writer and the cut of a log's unusable tail, on plain descriptor
// calls. Errors carry the system's text.
#include "storage/wal/wal_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include "common/hash.h"
#include "storage/file_io.h"
#include "storage/wal/wal_format.h"

namespace quendal {
namespace {

Error system_error() { return make_error(std::strerror(errno)); }

// A log write that accepts no byte is reported as an I/O error.
Status write_log_bytes(int fd, std::string_view bytes) { return write_all(fd, bytes, std::strerror(EIO)); }

// The first four bytes of the file (fewer when it is shorter).
Result<std::string> first_bytes(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return system_error();
  char buf[4];
  size_t got = 0;
  // Stops early at the end of the file, so the result may hold fewer than four bytes.
  while (got < 4) {
    ssize_t n = ::read(fd, buf + got, 4 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error e = system_error();
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return std::string(buf, got);
}

// The directory whose entry must be synced after a log is created: "wal.log" gives ".", "/wal.log"
// gives "/", "data/wal.log" gives "data".
std::string parent_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The highest N of the files named `<base><suffix>N` in `dir` (suffix
// ".cut-" or ".stale-"); 0 when none.
Result<uint64_t> highest_numbered(const std::string& dir, std::string_view base, std::string_view suffix) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return system_error();
  const std::string prefix = std::string(base) + std::string(suffix);
  uint64_t highest = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(prefix)) continue;
    name.remove_prefix(prefix.size());
    uint64_t n = 0;
    auto r = std::from_chars(name.data(), name.data() + name.size(), n);
    // The rest of the name must be one whole number: ".cut-12" counts as 12, while ".cut-",
    // ".cut-12x" and a number too large for 64 bits are passed over.
    if (r.ec == std::errc() && r.ptr == name.data() + name.size() && n > highest) highest = n;
  }
  ::closedir(d);
  return highest;
}

// Copies bytes begin up to, but not including, end. O_EXCL makes an existing target an error, so
// an earlier copy is never overwritten. Success means the copy's data has been synced too, which
// cut_wal_tail relies on before it truncates.
Status copy_range_to_new_file(int from, uint64_t begin, uint64_t end, const std::string& to) {
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) return system_error();
  std::string buf(1 << 16, '\0');
  Status status;
  for (uint64_t at = begin; at < end && status.ok();) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), end - at));
    ssize_t n = ::pread(from, buf.data(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The source ended before `end`; read sets no errno for that, so one is supplied for
      // system_error.
      if (n == 0) errno = EIO;
      status = system_error();
      break;
    }
    status = write_log_bytes(out, std::string_view(buf.data(), static_cast<size_t>(n)));
    at += static_cast<uint64_t>(n);
  }
  if (status.ok()) status = sync_file_data(out);
  ::close(out);
  return status;
}

}  // namespace

// An existing log keeps its own form: `binary` and `mark` take effect only when a header is
// written here.
Result<std::unique_ptr<WalWriter>> WalWriter::open(const std::string& path, bool binary, const LogMark& mark) {
  struct stat st;
  bool exists = true;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return system_error();
    exists = false;
  }
  // Up to 7 bytes cannot hold a full header, so such a file is emptied and started anew below,
  // like a missing one.
  if (exists && st.st_size > 7) {
    QD_ASSIGN_OR_RETURN(std::string first, first_bytes(path));
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    if (fd < 0) return system_error();
    std::unique_ptr<WalWriter> writer(new WalWriter(fd, wal_form_of(first).binary));
    // Appends extend length_ and crc_, so both must first cover what the file already holds.
    QD_TRY(writer->measure());
    return writer;
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return system_error();
  std::unique_ptr<WalWriter> writer(new WalWriter(fd, binary));
  const std::string header = wal_header(binary, encode_log_mark(mark));
  QD_TRY(write_log_bytes(fd, header));
  writer->length_ = header.size();
  writer->crc_ = crc32(header);
  // The header's data is synced first, then the directory entry, so a writer is returned only once
  // the new log can be found again after a crash.
  QD_TRY(sync_file_data(fd));
  QD_TRY(sync_directory(parent_of(path)));
  return writer;
}

// Leftover frames are written but not synced, and a failure is dropped here; a caller that needs
// the result calls sync() first.
WalWriter::~WalWriter() {
  if (!pending_.empty()) (void)write_pending();
  ::close(fd_);
}

// Appends one frame to pending_: room for the header, then the payload, then the seal, which needs
// the finished payload. With start at 100 and pending_ grown to 158, the 8-byte header leaves n =
// 50.
Status WalWriter::encode_frame(const WalEntry& entry) {
  const size_t start = pending_.size();
  pending_.append(kWalFrameHeaderSize, '\0');
  encode_wal_entry(entry, binary_, pending_);
  const size_t n = pending_.size() - start - kWalFrameHeaderSize;
  if (n > kWalFrameMax) {
    // Takes off only this entry's bytes; frames queued earlier stay.
    pending_.resize(start);
    return make_error("invalid value: log entry of " + std::to_string(n) + " bytes exceeds the " +
                      std::to_string(kWalFrameMax) + "-byte limit");
  }
  seal_wal_frame(pending_, start);
  return {};
}

Status WalWriter::add(const WalEntry& entry) { return encode_frame(entry); }

// All or nothing: if the third entry fails, the two frames already encoded are removed as well.
Status WalWriter::add_batch(std::span<const WalEntry> entries) {
  const size_t start = pending_.size();
  for (const WalEntry& entry : entries) {
    if (Status s = encode_frame(entry); !s.ok()) {
      pending_.resize(start);
      return s;
    }
  }
  return {};
}

Status WalWriter::add_before(size_t at, const WalEntry& entry) {
  assert(at <= pending_.size());  // Requires: at is where a pending frame begins.
  const size_t end = pending_.size();
  QD_TRY(encode_frame(entry));
  // The new frame was encoded at the end and is now moved to `at`. With frames A (0 to 40) and B
  // (40 to 90), a new N and at = 40 give A, N, B. A frame's checksum covers only its own length
  // and payload, so moving it needs no new seal.
  std::rotate(pending_.begin() + static_cast<std::ptrdiff_t>(at), pending_.begin() + static_cast<std::ptrdiff_t>(end),
              pending_.end());
  return {};
}

// Reads the whole file once from offset 0, with length_ serving as the read position, and returns
// at the end of the file.
Status WalWriter::measure() {
  std::string buf(size_t{1} << 20, '\0');
  length_ = 0;
  crc_ = 0;
  while (true) {
    ssize_t n = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(length_));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_error();
    if (n == 0) return {};
    crc_ = crc32_update(crc_, std::string_view(buf.data(), static_cast<size_t>(n)));
    length_ += static_cast<uint64_t>(n);
  }
}

Status WalWriter::write_pending() {
  if (pending_.empty()) return {};
  Status s = write_log_bytes(fd_, pending_);
  if (s.ok()) {
    // Length and checksum advance together, and only after the full write succeeded.
    length_ += pending_.size();
    crc_ = crc32_update(crc_, pending_);
  }
  pending_.clear();
  // Set after a failed write too, since some of the bytes may have reached the file.
  unsynced_ = true;
  return s;
}

// Syncs even when nothing is pending, because earlier writes may still await it. Any failure
// returns before unsynced_ is cleared.
Status WalWriter::sync() {
  QD_TRY(write_pending());
  QD_TRY(sync_file_data(fd_));
  unsynced_ = false;
  return {};
}

// Moves the bytes from cut_at on into a numbered file and returns its name, or none when cut_at is
// at or past the end and nothing is changed.
Result<std::optional<std::string>> cut_wal_tail(const std::string& dir, const std::string& path,
                                                uint64_t cut_at) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return system_error();
  struct stat st;
  Status status;
  if (::fstat(fd, &st) != 0) status = system_error();
  const uint64_t size = status.ok() ? static_cast<uint64_t>(st.st_size) : 0;
  std::optional<std::string> written;
  if (status.ok() && cut_at < size) {
    // Without a slash, npos + 1 wraps to 0 and the whole path is the base name.
    std::string base = path.substr(path.find_last_of('/') + 1);
    Result<uint64_t> highest = highest_numbered(dir, base, ".cut-");
    if (!highest.ok()) status = std::move(highest).error();
    else
      written = path + ".cut-" + std::to_string(*highest + 1);
    // The tail is copied and synced before the log is truncated, so a failed copy leaves the log
    // whole. For a log of 1000 bytes cut at 900, bytes 900 to 999 go to ".cut-3" when ".cut-2" is
    // the highest present.
    if (written) status = copy_range_to_new_file(fd, cut_at, size, *written);
    if (status.ok() && ::ftruncate(fd, static_cast<off_t>(cut_at)) != 0) status = system_error();
    if (status.ok()) status = sync_file_data(fd);
    if (status.ok()) status = sync_directory(dir);
  }
  ::close(fd);
  if (!status.ok()) return std::move(status).error();
  return written;
}

// Renames the log as a whole, so no bytes are copied, and leaves `path` free for a new log. The
// number is one above the highest in use, which keeps the rename from replacing an earlier file.
Result<std::string> set_aside_stale_wal(const std::string& dir, const std::string& path) {
  const std::string base = path.substr(path.find_last_of('/') + 1);
  QD_ASSIGN_OR_RETURN(uint64_t highest, highest_numbered(dir, base, ".stale-"));
  std::string to = path + ".stale-" + std::to_string(highest + 1);
  if (::rename(path.c_str(), to.c_str()) != 0) return system_error();
  // Makes the rename durable; an error here comes after the file already has its new name.
  QD_TRY(sync_directory(dir));
  return to;
}

}  // namespace quendal
