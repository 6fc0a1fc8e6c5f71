// The two local payload stores. The file store positions and writes with
// plain descriptor calls; reads are positioned reads, so they see every
// completed append without moving the write position.
#include "storage/payload_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "storage/file_io.h"
#include "storage/payload_record.h"
#include "storage/payload_sums.h"

namespace quendal {
namespace {

// First byte of a binary payload record, and of a payload that is never
// decoded.
constexpr char kBinaryRecord = 2;
// No JSON text can begin with byte 1 or 2, so the read functions tell the three payload forms
// apart by the first byte alone.
constexpr char kOpaqueRecord = 1;

// Callers must have errno set to the cause. It is turned into text first, because building the
// message may allocate and change errno. The exception carries the reason twice: at the end of its
// message and on its own.
[[noreturn]] void fatal(const char* message) {
  const std::string reason = std::strerror(errno);
  throw PayloadWriteFailure(std::string(message) + ": " + reason, "payloads.bin", reason);
}

}  // namespace

// ---- MemoryPayloads

std::pair<size_t, size_t> MemoryPayloads::locate(uint64_t offset) {
  // The doubling chunks 0..5 hold the first 63 * 64 KiB.
  constexpr uint64_t kDoublingBytes = uint64_t{kFirstChunk} * 63;
  // Offsets are mapped by arithmetic alone, so the chunk sizes chosen in append and tail must
  // match the ones assumed here.
  if (offset < kDoublingBytes) {
    // Chunk k starts at (2^k - 1) * 64 KiB, so adding 1 to the 64 KiB index makes its top bit the
    // chunk number. Offset 200000 has index 3, q is 4 and k is 2; chunk 2 starts at 196608, which
    // leaves position 3392.
    uint64_t q = offset / kFirstChunk + 1;
    size_t k = static_cast<size_t>(std::bit_width(q) - 1);
    uint64_t start = uint64_t{kFirstChunk} * ((uint64_t{1} << k) - 1);
    return {k, static_cast<size_t>(offset - start)};
  }
  // Chunk 5 has already reached 2 MiB, so plain division works from chunk 6 on. Offset 6225920
  // leaves a rest of 2097152, which is chunk 7, position 0.
  uint64_t rest = offset - kDoublingBytes;
  return {6 + static_cast<size_t>(rest / kLastChunk), static_cast<size_t>(rest % kLastChunk)};
}

// Fills the current chunk and carries on in the next, so one payload may be split. The location's
// length is 32 bits wide, so bytes must not be longer than kMaxPayloadLen.
PayloadLocation MemoryPayloads::append(std::string_view bytes) {
  PayloadLocation at{size_, static_cast<uint32_t>(bytes.size())};
  while (!bytes.empty()) {
    auto [k, pos] = locate(size_);
    // Chunks are filled in order, so k is either an existing chunk or exactly one past the last. A
    // chunk is added only when a byte is about to go into it, or when tail asks for room.
    if (k == chunks_.size()) chunks_.emplace_back(k < 6 ? kFirstChunk << k : kLastChunk, BlockUse::Appended);
    size_t n = std::min(bytes.size(), chunks_[k].size() - pos);
    std::memcpy(chunks_[k].data() + pos, bytes.data(), n);
    size_ += n;
    bytes.remove_prefix(n);
  }
  return at;
}

// A chunk added here stays even when the answer is null. size_ has not moved, so the next append
// simply starts in it, and a caller refused room can fall back to append, which may split the
// bytes.
char* MemoryPayloads::tail(size_t n) {
  auto [k, pos] = locate(size_);
  if (k == chunks_.size()) chunks_.emplace_back(k < 6 ? kFirstChunk << k : kLastChunk, BlockUse::Appended);
  if (chunks_[k].size() - pos < n) return nullptr;
  return chunks_[k].data() + pos;
}

// The bytes are already in place, so only size_ moves. The location is taken first because it must
// hold the old end.
PayloadLocation MemoryPayloads::commit_tail(size_t n) {
  PayloadLocation at{size_, static_cast<uint32_t>(n)};
  size_ += n;
  return at;
}

bool MemoryPayloads::read(uint64_t offset, uint64_t length, std::string& out) const {
  // Written as a subtraction because offset + length could wrap around for a huge length and pass
  // the test. The first half keeps size_ - offset from going below zero.
  if (offset > size_ || length > size_ - offset) return false;
  out.resize(static_cast<size_t>(length));
  char* dst = out.data();
  while (length > 0) {
    auto [k, pos] = locate(offset);
    size_t n = static_cast<size_t>(std::min<uint64_t>(length, chunks_[k].size() - pos));
    std::memcpy(dst, chunks_[k].data() + pos, n);
    dst += n;
    offset += n;
    length -= n;
  }
  return true;
}

std::optional<std::string_view> MemoryPayloads::view(uint64_t offset, uint64_t length) const {
  if (offset > size_ || length > size_ - offset) return std::nullopt;
  // Answered before locate, since an empty range at the very end may fall in a chunk that does not
  // exist yet. With 65536 bytes stored, offset 65536 maps to chunk 1 while only chunk 0 need be
  // there.
  if (length == 0) return std::string_view();
  auto [k, pos] = locate(offset);
  if (chunks_[k].size() - pos < length) return std::nullopt;
  return std::string_view(chunks_[k].data() + pos, static_cast<size_t>(length));
}

const char* MemoryPayloads::data_at(uint64_t offset, uint64_t length) const {
  // Empty ranges are refused here for the same reason that view answers them early: there may be
  // no chunk to point into.
  if (length == 0 || offset > size_ || length > size_ - offset) return nullptr;
  auto [k, pos] = locate(offset);
  if (chunks_[k].size() - pos < length) return nullptr;
  return chunks_[k].data() + pos;
}

// ---- FilePayloads

FilePayloads::FilePayloads(int fd, uint64_t end) : fd_(fd), end_(end) {}

// The descriptor has one owner. The source is left with -1, so its destructor does not close the
// file under the new object.
FilePayloads::FilePayloads(FilePayloads&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      end_(other.end_),
      synced_end_(other.synced_end_),
      failed_(other.failed_),
      check_(std::move(other.check_)),
      sums_(std::move(other.sums_)) {}

FilePayloads& FilePayloads::operator=(FilePayloads&& other) noexcept {
  // Without this test a self-assignment would close the descriptor and then go on using it.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    end_ = other.end_;
    synced_end_ = other.synced_end_;
    failed_ = other.failed_;
    check_ = std::move(other.check_);
    sums_ = std::move(other.sums_);
  }
  return *this;
}

void FilePayloads::set_check(std::unique_ptr<PayloadBlockCheck> check) { check_ = std::move(check); }
void FilePayloads::set_sums(std::unique_ptr<PayloadSumWriter> sums) { sums_ = std::move(sums); }

FilePayloads::~FilePayloads() {
  if (fd_ >= 0) ::close(fd_);
}

// Leaves end_ alone: the callers move it once everything is written. After a failure part of the
// bytes may be in the file past end_, and failed_ records that.
void FilePayloads::write_at_end(std::string_view bytes, const char* write_message) {
  // Positioned writes: one call per payload, and reads (pread) never
  // depend on the descriptor's offset.
  uint64_t at = end_;
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(at));
    // An interrupted call wrote nothing, so the same bytes are tried again. A short write goes
    // round the loop with the remainder.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // fatal takes its reason from errno, which a zero return does not set.
      if (n == 0) errno = EIO;  // a write that writes nothing counts as failed
      failed_ = true;
      fatal(write_message);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
    at += static_cast<uint64_t>(n);
  }
}

// The location is fixed before end_ moves. If the sums then fail, the payload is in the file and
// end_ has passed it, but the caller gets the exception and no location.
PayloadLocation FilePayloads::append(std::string_view bytes) {
  PayloadLocation at{end_, static_cast<uint32_t>(bytes.size())};
  write_at_end(bytes, "quendal: payload disk write failed");
  end_ += bytes.size();
  follow(bytes);
  return at;
}

// Must see the appended bytes in file order and once each, which is why both append paths call it
// right after moving end_. A failure here marks the whole store failed, just as a failed payload
// write does.
void FilePayloads::follow(std::string_view bytes) {
  if (!sums_) return;
  try {
    sums_->appended(bytes);
  } catch (const FatalError& e) {
    // The sums writer's text is the system's reason alone.
    failed_ = true;
    throw PayloadWriteFailure(e.what(), kPayloadSumsName, e.what());
  }
}

// Joins the items so that the batch normally costs one write. Offsets count from the old end: with
// end_ at 100, items of 3, 0 and 5 bytes get offsets 100, 103 and 103. If the write fails, no
// location is returned.
std::vector<PayloadLocation> FilePayloads::append_batch(std::span<const std::string_view> items) {
  std::vector<PayloadLocation> out;
  if (items.empty()) return out;
  out.reserve(items.size());
  std::string joined;
  for (std::string_view item : items) {
    out.push_back({end_ + joined.size(), static_cast<uint32_t>(item.size())});
    joined += item;
  }
  write_at_end(joined, "quendal: payload batch write failed");
  end_ += joined.size();
  follow(joined);
  return out;
}

Status FilePayloads::sync() const {
  // Only an interruption is retried; any other error is handed back as a status, not thrown.
  while (::fdatasync(fd_) != 0) {
    if (errno != EINTR) return make_error(std::strerror(errno));
  }
  if (sums_) QD_TRY(sums_->sync());
  // Reached only when both the data and the sums are flushed, so after a failure synced_end_ still
  // names the last end known to be on disk.
  synced_end_ = end_;
  return {};
}

bool FilePayloads::read(uint64_t offset, uint64_t length, std::string& out) const {
  // A location comes from a file (a node record, a snapshot): a range past
  // the end is refused before its length is reserved.
  if (offset > end_ || length > end_ - offset) return false;
  // The check comes before the copy, so bytes of a block that does not pass never reach out.
  if (check_ && !check_->passes(fd_, offset, length)) return false;
  return read_at(fd_, offset, length, out);
}

// ---- ReadOnlyPayloads

ReadOnlyPayloads::ReadOnlyPayloads(int fd, uint64_t base_len) : fd_(fd), base_(base_len) {}

ReadOnlyPayloads::ReadOnlyPayloads(ReadOnlyPayloads&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      base_(other.base_),
      tail_(std::move(other.tail_)),
      check_(std::move(other.check_)) {}

// Closes the descriptor held so far before taking the other's, as FilePayloads does.
ReadOnlyPayloads& ReadOnlyPayloads::operator=(ReadOnlyPayloads&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    base_ = other.base_;
    tail_ = std::move(other.tail_);
    check_ = std::move(other.check_);
  }
  return *this;
}

void ReadOnlyPayloads::set_check(std::unique_ptr<PayloadBlockCheck> check) { check_ = std::move(check); }

ReadOnlyPayloads::~ReadOnlyPayloads() {
  if (fd_ >= 0) ::close(fd_);
}

// The tail counts from 0, so its offsets are shifted up by base_ and read shifts them back. With
// base_ at 1000, the first replayed payload gets offset 1000 and is found at 0 in the tail.
PayloadLocation ReadOnlyPayloads::append(std::string_view bytes) {
  PayloadLocation at = tail_.append(bytes);
  at.offset += base_;
  return at;
}

bool ReadOnlyPayloads::read(uint64_t offset, uint64_t length, std::string& out) const {
  // The two parts never serve one read together: a range that starts below base_ and runs past it
  // is refused, even when the tail holds bytes at those offsets.
  if (offset >= base_) return tail_.read(offset - base_, length, out);
  // Bytes at or past base_ may be a running writer's: never read them.
  if (fd_ < 0 || length > base_ - offset) return false;
  if (check_ && !check_->passes(fd_, offset, length)) return false;
  return read_at(fd_, offset, length, out);
}

// ---- RemotePayloads

struct RemotePayloads::State {
  // The state sits behind a pointer because a mutex cannot be moved, while the store must be.
  std::unique_ptr<PayloadSource> source;
  // Guards the other members and is held during the source's own calls, so the source is called by
  // one thread at a time.
  std::mutex mutex;
  // Set when the source throws, and not cleared again: taking the failure does not revive the
  // store.
  bool poisoned = false;
  std::optional<std::string> failure;
};

RemotePayloads::RemotePayloads(std::unique_ptr<PayloadSource> source)
    : state_(std::make_unique<State>()) {
  state_->source = std::move(source);
}
// Leaves the moved-from object with a null state_, so it may only be assigned to or destroyed.
RemotePayloads::RemotePayloads(RemotePayloads&&) noexcept = default;
RemotePayloads& RemotePayloads::operator=(RemotePayloads&&) noexcept = default;
RemotePayloads::~RemotePayloads() = default;

PayloadLocation RemotePayloads::append(std::string_view) { throw FatalError(kRemoteWriteRefusal); }

std::vector<PayloadLocation> RemotePayloads::append_batch(std::span<const std::string_view>) {
  throw FatalError(kRemoteWriteRefusal);
}

bool RemotePayloads::read(uint64_t offset, uint64_t length, std::string& out) const {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  auto fail = [&](std::string text) {
    if (!s.failure) s.failure = std::move(text);
    return false;
  };
  // The first failure stands until it is taken: the reads after it in the
  // same call (an index rebuild reads every node) fail at once instead of
  // asking the store again, so a call meets one failed request, not one
  // per payload.
  if (s.failure) return false;
  // The throwing read itself keeps no failure text, since its exception goes to the caller. This
  // text is recorded by the next read, and again after each time it is taken.
  if (s.poisoned) return fail("fetching payloads.bin: the payload store failed in an earlier call");
  Result<std::optional<std::string>> bytes = [&]() -> Result<std::optional<std::string>> {
    try {
      return s.source->read(offset, length);
    } catch (...) {
      // Marked before the exception leaves, while the lock is still held, so no other reader can
      // reach the source in between.
      s.poisoned = true;
      throw;
    }
  }();
  if (!bytes.ok()) return fail(std::move(bytes).error().message);
  // A node's range ends within the object (the open checks it), so a short
  // or missing answer is a fault of the store, not an absent payload.
  if (!*bytes || (*bytes)->size() != length)
    return fail("fetching payloads.bin: payload range ends past the object");
  // out is replaced only on success; a failed read leaves the caller's buffer as it was.
  out = std::move(**bytes);
  return true;
}

bool RemotePayloads::has_failure() const {
  std::lock_guard lock(state_->mutex);
  return state_->failure.has_value();
}

// Clearing the failure is what lets later reads ask the source again, unless the store is
// poisoned.
std::optional<std::string> RemotePayloads::take_failure() const {
  std::lock_guard lock(state_->mutex);
  return std::exchange(state_->failure, std::nullopt);
}

void RemotePayloads::begin_call() const {
  std::lock_guard lock(state_->mutex);
  // A poisoned source is not called at all, so a call during which the store became poisoned ends
  // without telling the source.
  if (!state_->poisoned) state_->source->begin_call();
}

void RemotePayloads::end_call() const {
  std::lock_guard lock(state_->mutex);
  if (!state_->poisoned) state_->source->end_call();
}

// ---- PayloadStore

Result<PayloadStore> PayloadStore::open_file(const std::string& path, uint64_t end) {
  // Without O_CREAT a missing file is an error and no empty one is made.
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0)
    return make_error("cannot open payload file '" + path + "': " + std::strerror(errno));
  return PayloadStore(FilePayloads(fd, end));
}

// The store owns fd from here on and closes it when destroyed, so the caller must not.
PayloadStore PayloadStore::adopt_file(int fd, uint64_t end) {
  return PayloadStore(FilePayloads(fd, end));
}

PayloadStore PayloadStore::remote(std::unique_ptr<PayloadSource> source) {
  return PayloadStore(RemotePayloads(std::move(source)));
}

Result<PayloadStore> PayloadStore::read_only(const std::string& path, uint64_t base_len) {
  // With a base of 0 every offset belongs to the tail, so the missing descriptor is never read.
  if (path.empty()) return PayloadStore(ReadOnlyPayloads(-1, 0));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return make_error("cannot open payload file '" + path + "': " + std::strerror(errno));
  return PayloadStore(ReadOnlyPayloads(fd, base_len));
}

// Null for the memory and remote stores, and for a file store that was given no check.
const PayloadBlockCheck* PayloadStore::block_check() const {
  if (const FilePayloads* f = file()) return f->check();
  if (const ReadOnlyPayloads* r = std::get_if<ReadOnlyPayloads>(&store_)) return r->check();
  return nullptr;
}

bool PayloadStore::has_read_failure() const {
  if (const PayloadBlockCheck* check = block_check()) return check->has_failure();
  const RemotePayloads* remote = std::get_if<RemotePayloads>(&store_);
  return remote && remote->has_failure();
}

// At most one of the two sources of failure applies, since a remote store has no block check.
// Taking a failure clears it, so a second call answers ok unless another read has failed.
Status PayloadStore::take_read_failure() const {
  std::optional<std::string> failure;
  if (const PayloadBlockCheck* check = block_check()) failure = check->take_failure();
  else if (const RemotePayloads* remote = std::get_if<RemotePayloads>(&store_)) failure = remote->take_failure();
  if (failure) return make_error(std::move(*failure));
  return {};
}

void PayloadStore::begin_call() const {
  if (const RemotePayloads* remote = std::get_if<RemotePayloads>(&store_)) remote->begin_call();
}

void PayloadStore::end_call() const {
  if (const RemotePayloads* remote = std::get_if<RemotePayloads>(&store_)) remote->end_call();
}

int PayloadStore::file_descriptor() const {
  if (const FilePayloads* f = file()) return f->fd();
  if (const ReadOnlyPayloads* r = std::get_if<ReadOnlyPayloads>(&store_)) return r->fd();
  return -1;
}

void PayloadStore::set_block_check(std::unique_ptr<PayloadBlockCheck> check) {
  if (FilePayloads* f = std::get_if<FilePayloads>(&store_)) f->set_check(std::move(check));
  else if (ReadOnlyPayloads* r = std::get_if<ReadOnlyPayloads>(&store_)) r->set_check(std::move(check));
}

void PayloadStore::set_block_sums(std::unique_ptr<PayloadSumWriter> sums) {
  if (FilePayloads* f = std::get_if<FilePayloads>(&store_)) f->set_sums(std::move(sums));
}

void PayloadStore::replace_memory(MemoryPayloads bytes) {
  // Requires: the memory store.
  assert(memory() != nullptr);
  // Pointers and views into the old chunks are invalid after this, and old locations hold only if
  // the new bytes lie at the same offsets.
  std::get<MemoryPayloads>(store_) = std::move(bytes);
}

PayloadLocation PayloadStore::append(std::string_view bytes) {
  return std::visit([&](auto& s) { return s.append(bytes); }, store_);
}

// Null also for every store but the memory one, so a caller needs only one fallback: build the
// bytes elsewhere and append them.
char* PayloadStore::append_room(size_t n) {
  MemoryPayloads* m = std::get_if<MemoryPayloads>(&store_);
  return m ? m->tail(n) : nullptr;
}

PayloadLocation PayloadStore::append_written(size_t n) {
  MemoryPayloads* m = std::get_if<MemoryPayloads>(&store_);
  assert(m != nullptr);  // Requires: append_room gave room.
  return m->commit_tail(n);
}

// Only the file store gains from joining the items. The stores that append to memory make no
// system call, so they take the items one by one.
std::vector<PayloadLocation> PayloadStore::append_batch(std::span<const std::string_view> items) {
  struct Visitor {
    std::span<const std::string_view> items;
    std::vector<PayloadLocation> operator()(MemoryPayloads& s) const {
      std::vector<PayloadLocation> out;
      out.reserve(items.size());
      for (std::string_view item : items) out.push_back(s.append(item));
      return out;
    }
    std::vector<PayloadLocation> operator()(FilePayloads& s) const { return s.append_batch(items); }
    std::vector<PayloadLocation> operator()(RemotePayloads& s) const { return s.append_batch(items); }
    std::vector<PayloadLocation> operator()(ReadOnlyPayloads& s) const {
      std::vector<PayloadLocation> out;
      out.reserve(items.size());
      for (std::string_view item : items) out.push_back(s.append(item));
      return out;
    }
  };
  return std::visit(Visitor{items}, store_);
}

bool PayloadStore::read_into(uint64_t offset, uint64_t length, std::string& out) const {
  ++reads_;
  // Settled before the store is asked, so an empty payload is readable even from a remote store
  // that holds a failure.
  if (length == 0) {
    out.clear();
    return true;
  }
  return std::visit([&](const auto& s) { return s.read(offset, length, out); }, store_);
}

std::optional<std::string_view> PayloadStore::read_view(uint64_t offset, uint64_t length,
                                                        std::string& scratch) const {
  // A view is counted here because it bypasses read_into. When view gives none, read_into does the
  // counting, so either way the read counts once.
  if (const MemoryPayloads* m = memory()) {
    if (std::optional<std::string_view> bytes = m->view(offset, length)) {
      ++reads_;
      return bytes;
    }
  }
  if (!read_into(offset, length, scratch)) return std::nullopt;
  return std::string_view(scratch);
}

std::optional<std::string> PayloadStore::read(uint64_t offset, uint64_t length) const {
  std::string out;
  if (!read_into(offset, length, out)) return std::nullopt;
  return out;
}

// Only binary records need field_table. An opaque payload gives none, just like an unreadable or
// malformed one, so the caller cannot tell these cases apart from the answer.
std::optional<json::Value> PayloadStore::read_value(uint64_t offset, uint32_t length) const {
  std::optional<std::string> bytes = read(offset, length);
  if (!bytes) return std::nullopt;
  if (!bytes->empty() && (*bytes)[0] == kBinaryRecord) return decode_payload_record(*bytes, field_table);
  if (!bytes->empty() && (*bytes)[0] == kOpaqueRecord) return std::nullopt;
  Result<json::Value> value = json::parse(*bytes, kDocumentMaxDepth);
  if (!value.ok()) return std::nullopt;
  return std::move(value).value();
}

std::optional<std::string> PayloadStore::read_json_text(uint64_t offset, uint32_t length) const {
  std::optional<std::string> bytes = read(offset, length);
  if (!bytes) return std::nullopt;
  if (!bytes->empty() && (*bytes)[0] == kBinaryRecord) {
    std::optional<json::Value> value = decode_payload_record(*bytes, field_table);
    if (!value) return std::nullopt;
    return json_to_text(*value);
  }
  if (!bytes->empty() && (*bytes)[0] == kOpaqueRecord) return std::nullopt;
  // JSON text goes out unparsed, so malformed text is returned here where read_value would give
  // none. An empty payload comes back as empty text.
  return bytes;
}

std::optional<std::string_view> PayloadStore::read_json_view(uint64_t offset, uint32_t length,
                                                             std::string& scratch) const {
  std::optional<std::string_view> bytes;
  if (const MemoryPayloads* m = memory()) bytes = m->view(offset, length);
  if (bytes) {
    ++reads_;
  } else {
    // Serves payloads that cross a chunk boundary and every other store. It also gives empty bytes
    // for length 0 at an offset past the end, where view gives none.
    if (!read_into(offset, length, scratch)) return std::nullopt;
    bytes = scratch;
  }
  if (!bytes->empty() && (*bytes)[0] == kBinaryRecord) {
    std::optional<json::Value> value = decode_payload_record(*bytes, field_table);
    if (!value) return std::nullopt;
    // bytes may itself be a view of scratch, so the record is decoded and its text complete before
    // scratch is overwritten. bytes must not be used after this.
    scratch = json_to_text(*value);
    return std::string_view(scratch);
  }
  if (!bytes->empty() && (*bytes)[0] == kOpaqueRecord) return std::nullopt;
  return bytes;
}

std::string json_to_text(const json::Value& value) { return json::to_string(value); }

std::string format_i64(int64_t value) {
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run out
  // of room. to_chars writes no terminator, so the text ends at r.ptr.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

}  // namespace quendal
