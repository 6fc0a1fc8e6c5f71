// The replay frame loop over a buffered file reader.
#include "storage/wal/wal_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "storage/wal/wal_format.h"

namespace quendal {
namespace {

constexpr size_t kReadChunk = size_t{1} << 20;

// A forward reader that keeps the unread bytes of the file contiguous.
class FrameSource {
 public:
  explicit FrameSource(int fd) : fd_(fd) {}
  ~FrameSource() { ::close(fd_); }

  // Makes n bytes available at data(); the count available (less than n
  // only at the end of the file), or an error when a read fails.
  Result<size_t> fill(size_t n) {
    if (end_ - begin_ >= n) return n;
    if (begin_ > 0) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (buf_.size() < n) buf_.resize(std::max(n, kReadChunk));
    while (end_ < n && !eof_) {
      ssize_t got = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return make_error(std::strerror(errno));
      if (got == 0) eof_ = true;
      end_ += static_cast<size_t>(got);
    }
    return std::min(n, end_ - begin_);
  }
  const char* data() const { return buf_.data() + begin_; }
  void consume(size_t n) {
    begin_ += n;
    offset_ += n;
  }
  // The file offset of data().
  uint64_t offset() const { return offset_; }
  void start_at(uint64_t offset) { offset_ = offset; }

 private:
  int fd_;
  std::string buf_;
  size_t begin_ = 0, end_ = 0;
  uint64_t offset_ = 0;
  bool eof_ = false;
};

// The transaction buffer of one replay.
class Groups {
 public:
  explicit Groups(const std::function<void(OwnedWalEntry&&)>& apply) : apply_(apply) {}

  void take(OwnedWalEntry&& entry, uint64_t frame_at) {
    if (std::holds_alternative<BasicWalUnknown<WalOwned>>(entry)) return;
    if (std::holds_alternative<BasicWalTxnBegin<WalOwned>>(entry)) {
      // A group opened before is dropped unapplied, without a notice.
      group_.clear();
      open_ = true;
      begin_ = frame_at;
    } else if (std::holds_alternative<BasicWalTxnEnd<WalOwned>>(entry)) {
      if (!open_) return;
      open_ = false;
      std::vector<OwnedWalEntry> entries = std::move(group_);
      group_.clear();
      for (OwnedWalEntry& e : entries) apply_(std::move(e));
    } else if (open_) {
      group_.push_back(std::move(entry));
    } else {
      apply_(std::move(entry));
    }
  }
  bool open() const { return open_; }
  uint64_t begin() const { return begin_; }

 private:
  const std::function<void(OwnedWalEntry&&)>& apply_;
  std::vector<OwnedWalEntry> group_;
  bool open_ = false;
  uint64_t begin_ = 0;
};

// Reads one frame at the source; false at the end of the log, with the
// outcome noting how it ended.
bool next_frame(FrameSource& src, bool binary, Groups& groups, WalReplayOutcome& out) {
  Result<size_t> head = src.fill(kWalFrameHeaderSize);
  if (!head.ok()) return out.damaged = true, false;
  if (*head < kWalFrameHeaderSize) {
    out.stray_tail = *head > 0;
    return false;
  }
  const uint32_t checksum = wal_load_u32(src.data());
  const uint32_t n = wal_load_u32(src.data() + 4);
  if (n > kWalFrameMax) return out.damaged = true, false;
  Result<size_t> whole = src.fill(kWalFrameHeaderSize + n);
  if (!whole.ok()) return out.damaged = true, false;
  if (*whole < kWalFrameHeaderSize + n) return out.damaged = out.cut_short = true, false;
  if (wal_frame_checksum(std::string_view(src.data() + 4, n + 4)) != checksum)
    return out.damaged = true, false;
  Result<OwnedWalEntry> entry =
      decode_wal_frame(std::string_view(src.data() + kWalFrameHeaderSize, n), binary);
  if (!entry.ok()) return out.damaged = true, false;
  const uint64_t frame_at = src.offset();
  src.consume(kWalFrameHeaderSize + n);
  out.good_end = src.offset();
  groups.take(std::move(*entry), frame_at);
  return true;
}

}  // namespace

std::optional<uint64_t> WalReplayOutcome::cut_point() const {
  if (group_open) return group_begin;
  if (damaged || stray_tail) return good_end;
  return std::nullopt;
}

Result<WalReplayOutcome> replay_wal_file(const std::string& path,
                                         const std::function<void(OwnedWalEntry&&)>& apply,
                                         uint64_t start) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return make_error(std::strerror(errno));
  FrameSource src(fd);
  QD_ASSIGN_OR_RETURN(size_t got, src.fill(4));
  const WalForm form = wal_form_of(std::string_view(src.data(), got));
  WalReplayOutcome out;
  out.good_end = form.first_frame;
  // A magic with fewer than 8 bytes in all holds no frame.
  QD_ASSIGN_OR_RETURN(size_t header, src.fill(form.first_frame));
  if (header < form.first_frame) return out;
  src.consume(form.first_frame);
  while (src.offset() < start) {
    QD_ASSIGN_OR_RETURN(size_t got_now, src.fill(static_cast<size_t>(std::min<uint64_t>(kReadChunk, start - src.offset()))));
    if (got_now == 0) break;
    src.consume(got_now);
  }
  out.good_end = src.offset();
  Groups groups(apply);
  while (next_frame(src, form.binary, groups, out)) {
  }
  out.group_open = groups.open();
  out.group_begin = groups.begin();
  return out;
}

}  // namespace quendal
