// The log's checkpoint mark (see wal_mark.h): its header field, reading it
// from a file, and the choice of a new checkpoint's identity.
#include "storage/wal/wal_mark.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "storage/wal/wal_format.h"

namespace quendal {
namespace {

// Both values stay below kFirstCheckpointIdentity (16), so one range test in decode_log_mark tells
// them from an identity.
constexpr uint32_t kUnmarkedField = 1;
constexpr uint32_t kBeforeCheckpointField = 2;

}  // namespace

// An identity is written unchecked, so it must be at least 16: a smaller one, such as 7, would
// read back as unmarked.
uint32_t encode_log_mark(const LogMark& mark) {
  struct Field {
    uint32_t operator()(const UnmarkedLog&) const { return kUnmarkedField; }
    uint32_t operator()(const LogBeforeCheckpoint&) const { return kBeforeCheckpointField; }
    uint32_t operator()(const LogOfCheckpoint& m) const { return m.identity; }
  };
  return std::visit(Field{}, mark);
}

LogMark decode_log_mark(uint32_t field) {
  // The range test catches identities first; of the rest only 2 has a meaning, so 0, 1 and 7 all
  // end as unmarked.
  if (field >= kFirstCheckpointIdentity) return LogOfCheckpoint{field};
  if (field == kBeforeCheckpointField) return LogBeforeCheckpoint{};
  return UnmarkedLog{};
}

LogMark log_mark_of(std::string_view first_bytes) {
  // The size is tested first because the load below needs bytes 4 to 7. A log whose frames start
  // at offset 0 has frame data there, not a mark.
  if (first_bytes.size() < kWalHeaderSize || wal_form_of(first_bytes).first_frame != kWalHeaderSize)
    return UnmarkedLog{};
  return decode_log_mark(wal_load_u32(first_bytes.data() + 4));
}

Result<LogMark> read_log_mark(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return make_error(std::strerror(errno));
  char buf[kWalHeaderSize];
  size_t got = 0;
  // A read may return less than asked, so the loop runs until the buffer is full or the file ends.
  // An empty or short file is no error: it comes out unmarked.
  while (got < sizeof buf) {
    ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is built before close, which may overwrite errno.
      Error e = make_error(std::strerror(errno));
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return log_mark_of(std::string_view(buf, got));
}

LogMark mark_for_new_log(std::optional<uint32_t> checkpoint_identity, bool has_checkpoint) {
  if (checkpoint_identity) return LogOfCheckpoint{*checkpoint_identity};
  if (!has_checkpoint) return LogBeforeCheckpoint{};
  return UnmarkedLog{};
}

bool log_continues(const LogMark& mark, std::optional<uint32_t> checkpoint_identity) {
  struct Continues {
    std::optional<uint32_t> identity;
    bool operator()(const UnmarkedLog&) const { return true; }
    bool operator()(const LogBeforeCheckpoint&) const { return !identity; }
    bool operator()(const LogOfCheckpoint& m) const { return !identity || m.identity == *identity; }
  };
  return std::visit(Continues{checkpoint_identity}, mark);
}

uint32_t new_checkpoint_identity(std::optional<uint32_t> previous) {
  while (true) {
    uint32_t v = 0;
    if (::getrandom(&v, sizeof v, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof v)) {
      // Without entropy yet (early boot), the clock still differs from
      // one checkpoint to the next.
      v = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count() * 0x9E3779B1u);
    }
    // A draw below 16, or one equal to the previous identity, is thrown away and drawn again. With
    // no previous identity the second test always passes.
    if (v >= kFirstCheckpointIdentity && v != previous) return v;
  }
}

}  // namespace quendal
