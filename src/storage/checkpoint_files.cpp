// The checkpoint marker's codec and the file operations of a checkpoint,
// on plain descriptor calls. Every operation that changes the directory
// reports itself to the test hook, so that a test can stop a checkpoint
// after any one of them.
#include "storage/checkpoint_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/hash.h"
#include "storage/file_io.h"

namespace quendal {
namespace {

// Turns the commit marker into bytes and back, and carries out the writes, renames, deletes and
// flushes that put checkpoint files in place. Encoding builds the body first, because the header
// in front of it holds its CRC; decoding checks magic, version and CRC before a Cursor walks the
// body. An atomic write runs write_prepared_file, rename_in and sync_dir in that order, so a name
// is switched only to bytes already flushed. The operations that change the directory share
// g_stop_after, the test hook's countdown, which is off while negative.
int64_t g_stop_after = -1;

// Reads errno, so it has to run before any other call that may overwrite it.
Error system_error() { return make_error(std::strerror(errno)); }

// Reads the descriptor to its end through `buf`, handing each chunk read
// to `chunk`; a read the system interrupts is repeated.
template <typename F>
Status read_chunks(int fd, std::string& buf, F&& chunk) {
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_error();
    // Zero means end of file only because `buf` is not empty; both callers size it before the
    // call.
    if (n == 0) return {};
    // The view points into `buf`, which the next read overwrites, so `chunk` must use or copy the
    // bytes before it returns.
    chunk(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
}

// lstat does not follow links, so a symbolic link to a directory does not count as one; rename and
// unlink act on the link itself too. A failed lstat also gives false, and may change errno.
bool is_directory(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A directory standing where a checkpoint keeps a file is none of the
// checkpoint's to move or delete: the operation stops, naming it.
Error directory_in_the_way(const std::string& path) {
  return make_error("quendal: `" + path +
                    "` is a directory, not a checkpoint file; move it out of the database directory");
}

// Low byte first whatever the machine's own order: 0x1234 goes out as 34 12.
void put_u16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A bounds-checked little-endian reader over the marker's bytes.
class Cursor {
 public:
  // Keeps a view, not a copy, so the bytes must outlive the cursor.
  explicit Cursor(std::string_view bytes) : bytes_(bytes) {}
  bool u16(uint16_t& v) { return take(2, v); }
  bool u32(uint32_t& v) { return take(4, v); }
  bool u64(uint64_t& v) { return take(8, v); }
  bool text(size_t n, std::string& out) {
    if (bytes_.size() - at_ < n) return false;
    out.assign(bytes_.substr(at_, n));
    at_ += n;
    return true;
  }

 private:
  template <typename T>
  bool take(size_t n, T& v) {
    // at_ never passes the end, so the subtraction cannot wrap, whereas at_ + n could for a huge
    // n. A failed read leaves the position where it was.
    if (bytes_.size() - at_ < n) return false;
    v = 0;
    // Going through unsigned char keeps a byte such as 0xFF from being sign-extended over the
    // higher ones. The bytes 34 12 give 0x34 | 0x12 << 8 = 0x1234.
    for (size_t i = 0; i < n; ++i) v |= static_cast<T>(static_cast<unsigned char>(bytes_[at_ + i])) << (8 * i);
    at_ += n;
    return true;
  }
  std::string_view bytes_;
  size_t at_ = 0;
};

void put_names(std::string& out, const std::vector<std::string>& names) {
  put_u32(out, static_cast<uint32_t>(names.size()));
  for (const std::string& name : names) {
    put_u16(out, static_cast<uint16_t>(name.size()));
    out.append(name);
  }
}

bool read_names(Cursor& c, std::vector<std::string>& names) {
  uint32_t count = 0;
  if (!c.u32(count)) return false;
  // Nothing is reserved from `count`: one larger than the body can hold simply fails at the first
  // entry that runs past the end.
  for (uint32_t i = 0; i < count; ++i) {
    uint16_t len = 0;
    std::string name;
    if (!c.u16(len) || !c.text(len, name)) return false;
    names.push_back(std::move(name));
  }
  return true;
}

}  // namespace

std::string newer_format_text(std::string_view kind, uint64_t version, uint64_t supported) {
  return "this database was written by a newer quendal (" + std::string(kind) + " format v" +
         std::to_string(version) + "; this build supports up to v" + std::to_string(supported) +
         "). Your data is intact \xe2\x80\x94 this is a version check, not corruption.\n"
         "  \xe2\x86\x92 Upgrade quendal to the version that wrote it, then open normally.\n"
         "  \xe2\x86\x92 Or open it with that newer quendal and run `quendal migrate <db>` to "
         "rewrite it in a format this build can read.";
}

std::string version_refusal(std::string_view kind, std::string_view file, uint64_t version, uint64_t supported) {
  constexpr uint64_t kPlausibleNewer = 8;
  // Expects a version above `supported`. With 1 supported, 2 to 9 get the upgrade text and 10 is
  // called damage.
  if (version > supported + kPlausibleNewer) return "checkpoint file " + std::string(file) + " is damaged";
  return newer_format_text(kind, version, supported);
}

std::string encode_checkpoint_commit(const CheckpointCommit& commit) {
  std::string body;
  put_u64(body, commit.superseded_len);
  put_u32(body, commit.superseded_crc);
  put_names(body, commit.install);
  put_names(body, commit.remove);
  // The explicit length keeps the magic's two zero bytes, which construction from a C string would
  // cut off.
  std::string out(kCheckpointMagic, sizeof kCheckpointMagic);
  put_u32(out, kCheckpointVersion);
  put_u32(out, crc32(body));
  out.append(body);
  return out;
}

Result<CheckpointCommit> decode_checkpoint_commit(std::string_view bytes) {
  const Error damaged = make_error("checkpoint.commit is damaged");
  // 16 is the header: 8 bytes of magic, 4 of version, 4 of CRC. Once this has passed, both substr
  // calls are in range and the two header reads cannot fail, so their results go unchecked.
  if (bytes.size() < 16 || std::memcmp(bytes.data(), kCheckpointMagic, sizeof kCheckpointMagic) != 0)
    return damaged;
  Cursor head(bytes.substr(8, 8));
  uint32_t version = 0, crc = 0;
  head.u32(version);
  head.u32(crc);
  // Judged before the CRC, so a marker of version 2 is refused as newer whether or not its
  // checksum matches.
  if (version > kCheckpointVersion)
    return make_error(version_refusal("checkpoint", kCheckpointFileName, version, kCheckpointVersion));
  const std::string_view body = bytes.substr(16);
  if (version == 0 || crc32(body) != crc) return damaged;
  Cursor c(body);
  CheckpointCommit commit;
  // The fields must be read in the order encode_checkpoint_commit writes them.
  if (!c.u64(commit.superseded_len) || !c.u32(commit.superseded_crc) || !read_names(c, commit.install) ||
      !read_names(c, commit.remove))
    return damaged;
  return commit;
}

std::string path_in(const std::string& dir, std::string_view name) {
  std::string path = dir;
  // An empty `dir` yields the bare name, relative to the working directory; "db" and "db/" lead to
  // the same path.
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

Status write_prepared_file(const std::string& dir, std::string_view name, std::string_view bytes) {
  const std::string path = path_in(dir, std::string(name) + ".tmp");
  // O_TRUNC lets a ".tmp" left by an interrupted attempt be written over.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return system_error();
  Status s = write_all(fd, bytes, "failed to write whole buffer");
  if (s.ok()) s = sync_file(fd);
  // Closes even after a failure, so the descriptor is not leaked, and lets a close error count
  // only if nothing failed earlier, so the first cause is the one reported.
  if (::close(fd) != 0 && s.ok()) s = system_error();
  checkpoint_file_op_done();
  return s;
}

Status write_file_atomic(const std::string& dir, std::string_view name, std::string_view bytes) {
  QD_TRY(write_prepared_file(dir, name, bytes));
  // Until this rename the old file stays whole under `name`; the directory flush after it makes
  // the rename itself durable.
  QD_TRY(rename_in(dir, std::string(name) + ".tmp", name));
  return sync_dir(dir);
}

Status rename_in(const std::string& dir, std::string_view from, std::string_view to) {
  const std::string source = path_in(dir, from), target = path_in(dir, to);
  // Renaming a directory could succeed, so the source is checked beforehand. A directory as target
  // makes the rename of a file fail, so that is looked into only afterwards.
  if (is_directory(source)) return directory_in_the_way(source);
  if (::rename(source.c_str(), target.c_str()) != 0) {
    // Saved first, since the lstat in is_directory may change errno.
    Error e = system_error();
    return is_directory(target) ? directory_in_the_way(target) : e;
  }
  checkpoint_file_op_done();
  return {};
}

Status remove_in(const std::string& dir, std::string_view name) {
  const std::string path = path_in(dir, name);
  if (::unlink(path.c_str()) != 0) {
    // An absent file changes nothing, so it is not counted by the hook, and a deletion pass can be
    // repeated after a crash.
    if (errno == ENOENT) return {};
    Error e = system_error();
    return is_directory(path) ? directory_in_the_way(path) : e;
  }
  checkpoint_file_op_done();
  return {};
}

Result<bool> exists_in(const std::string& dir, std::string_view name) {
  struct stat st;
  // stat follows links, so a dangling link reads as absent; a directory counts as existing.
  if (::stat(path_in(dir, name).c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return system_error();
}

Result<std::optional<std::string>> read_file_in(const std::string& dir, std::string_view name) {
  int fd = ::open(path_in(dir, name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return system_error();
  }
  std::string out;
  std::string buf(size_t{1} << 16, '\0');
  Status s = read_chunks(fd, buf, [&](std::string_view chunk) { out.append(chunk); });
  ::close(fd);
  // Checked only after the close, so a failed read does not leak the descriptor.
  QD_TRY(std::move(s));
  return std::optional<std::string>(std::move(out));
}

Status sync_dir(const std::string& dir) {
  // The empty name means the working directory, as in path_in.
  Status s = sync_directory(dir.empty() ? "." : dir);
  checkpoint_file_op_done();
  return s;
}

Result<std::optional<FilePrefix>> scan_file_prefix(const std::string& path, uint64_t prefix) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<FilePrefix>();
    return system_error();
  }
  FilePrefix out;
  std::string buf(size_t{1} << 20, '\0');
  Status s = read_chunks(fd, buf, [&](std::string_view chunk) {
    if (out.length < prefix) {
      // With a prefix of 1,500,000 and full 1 MiB chunks, the first chunk is summed whole, the
      // second gives 451,424 bytes, and later ones are only counted.
      const uint64_t take = std::min<uint64_t>(chunk.size(), prefix - out.length);
      out.prefix_crc = crc32_update(out.prefix_crc, chunk.substr(0, static_cast<size_t>(take)));
    }
    // Has to follow the CRC step, which needs the length before this chunk.
    out.length += chunk.size();
  });
  ::close(fd);
  QD_TRY(std::move(s));
  return std::optional<FilePrefix>(out);
}

void TEST_stop_after_file_ops(int64_t count) { g_stop_after = count; }

void checkpoint_file_op_done() {
  if (g_stop_after < 0) return;
  // A count of 3 ends the process in the third call. _Exit runs no destructors or atexit handlers,
  // so no tidying happens that a crash would have skipped.
  if (--g_stop_after == 0) std::_Exit(0);
}

}  // namespace quendal
