// snapshot.json on disk: finding the document behind its header, streaming
// it at open, and putting a new one in place. A new snapshot is written to
// snapshot.json.tmp and flushed to disk before a rename makes it current,
// and the directory is flushed after the rename, so that after a crash or a
// power loss the directory holds either the whole old snapshot or the whole
// new one, and a later step of a checkpoint (the log's rotation) never
// survives a rename that was lost.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/json_reader.h"
#include "persist/snapshot.h"
#include "storage/checkpoint_files.h"
#include "storage/file_io.h"

namespace quendal {
namespace {

std::vector<std::string>* g_step_trace = nullptr;

void trace_step(const char* step) {
  if (g_step_trace != nullptr) g_step_trace->push_back(step);
}

Error system_error() { return make_error(std::strerror(errno)); }

std::string join(const std::string& dir, const char* name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Closes a descriptor when it goes out of scope, unless released.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the failure of the close.
  Status close() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return system_error();
    return {};
  }

 private:
  int fd_;
};

Status write_snapshot_bytes(int fd, std::string_view bytes) {
  return write_all(fd, bytes, "writing snapshot.json.tmp: the write accepted no bytes");
}

// Up to `size` bytes; fewer only at the end of the file.
Result<size_t> read_full(int fd, char* into, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, into + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error();
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// The file behind a streaming reader.
class FileSource : public json::Source {
 public:
  explicit FileSource(int fd) : fd_(fd) {}
  Result<size_t> read(char* into, size_t size) override {
    while (true) {
      ssize_t n = ::read(fd_, into, size);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return system_error();
    }
  }

 private:
  int fd_;
};

Error parse_error(const Error& e) { return make_error("parsing snapshot: " + e.message); }

}  // namespace

std::string newer_format_error(uint32_t version) {
  return version_refusal("snapshot", "snapshot.json", version, kSnapshotVersion);
}

Result<size_t> probe_snapshot_header(std::string_view bytes) {
  if (bytes.size() < kSnapshotHeaderSize || std::memcmp(bytes.data(), kSnapshotMagic, sizeof kSnapshotMagic) != 0)
    return size_t{0};
  uint32_t version = 0;
  for (int i = 0; i < 4; ++i) version |= uint32_t{static_cast<unsigned char>(bytes[8 + i])} << (8 * i);
  if (version > kSnapshotVersion) return make_error(newer_format_error(version));
  return kSnapshotHeaderSize;
}

Result<Snapshot> read_snapshot_bytes(std::string_view bytes) {
  QD_ASSIGN_OR_RETURN(size_t offset, probe_snapshot_header(bytes));
  json::Reader r(bytes.substr(offset));
  auto snapshot = Snapshot::read(r);
  if (!snapshot.ok()) return parse_error(snapshot.error());
  return std::move(snapshot).value();
}

Result<std::optional<Snapshot>> read_snapshot_file(const std::string& dir) {
  const std::string path = join(dir, kSnapshotFileName);
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) {
    if (errno == ENOENT) return std::optional<Snapshot>();
    return system_error();
  }
  FileDescriptor fd(raw);
  QD_ASSIGN_OR_RETURN(Snapshot snapshot, read_snapshot_fd(fd.get()));
  return std::optional<Snapshot>(std::move(snapshot));
}

Result<Snapshot> read_snapshot_fd(int fd) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return system_error();
  char header[kSnapshotHeaderSize];
  QD_ASSIGN_OR_RETURN(size_t got, read_full(fd, header, sizeof header));
  QD_ASSIGN_OR_RETURN(size_t offset, probe_snapshot_header(std::string_view(header, got)));
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return system_error();
  FileSource source(fd);
  json::Reader r(source, json::kDefaultMaxDepth, json::kStreamBufferSize);
  auto snapshot = Snapshot::read(r);
  if (!snapshot.ok()) return parse_error(snapshot.error());
  if (snapshot->version > kSnapshotVersion) return make_error(newer_format_error(snapshot->version));
  return std::move(snapshot).value();
}

Status prepare_snapshot_file(const std::string& dir, const Snapshot& image) {
  QD_ASSIGN_OR_RETURN(std::string document, image.write_json());
  const std::string path = join(dir, kSnapshotTempFileName);
  int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (raw < 0) return system_error();
  FileDescriptor fd(raw);
  QD_TRY(write_snapshot_bytes(fd.get(), snapshot_header()));
  QD_TRY(write_snapshot_bytes(fd.get(), document));
  if (::fsync(fd.get()) != 0) return system_error();
  trace_step("sync snapshot.json.tmp");
  return fd.close();
}

Status install_snapshot_file(const std::string& dir) {
  if (::rename(join(dir, kSnapshotTempFileName).c_str(), join(dir, kSnapshotFileName).c_str()) != 0)
    return system_error();
  trace_step("rename snapshot.json.tmp");
  int raw = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) return system_error();
  FileDescriptor fd(raw);
  if (::fsync(fd.get()) != 0) return system_error();
  trace_step("sync directory");
  return fd.close();
}

Status write_snapshot_file(const std::string& dir, const Snapshot& image) {
  QD_TRY(prepare_snapshot_file(dir, image));
  return install_snapshot_file(dir);
}

void TEST_trace_snapshot_file_steps(std::vector<std::string>* trace) { g_step_trace = trace; }

}  // namespace quendal
