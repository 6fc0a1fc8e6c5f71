// The block sums of payloads.bin (see payload_sums.h). A block is read and
// summed whole, by the hardware CRC-32C, the first time a handle reads
// from it; the writer sums the bytes as they are appended, so a block's sum
// costs no read.
#include "storage/payload_sums.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>

#include "common/byte_io.h"
#include "common/crc32c.h"
#include "storage/checkpoint_files.h"
#include "storage/checkpoint_sums.h"
#include "storage/file_io.h"

namespace quendal {
namespace {

constexpr char kMagic[8] = {'Q', 'D', 'P', 'S', 'U', 'M', '\0', '\0'};
constexpr uint32_t kVersion = 1;

Error system_error(const char* what) {
  return make_error(std::string(what) + ": " + std::strerror(errno));
}

std::string encode_sum(uint32_t crc) {
  std::string out;
  put_le(out, crc, 4);
  return out;
}

Status write_at(int fd, uint64_t at, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return system_error("payloads.sums");
    }
    bytes.remove_prefix(static_cast<size_t>(n));
    at += static_cast<uint64_t>(n);
  }
  return {};
}

// How many of `sums` stand: the first `trusted` as they are, then those
// that match the bytes of their block in the file behind `fd`, up to the
// first that does not (or cannot be read).
size_t sums_matching_file(int fd, const std::vector<uint32_t>& sums, uint64_t trusted) {
  std::string block;
  for (size_t b = static_cast<size_t>(std::min<uint64_t>(trusted, sums.size())); b < sums.size(); ++b)
    if (!read_at(fd, b * kPayloadBlock, kPayloadBlock, block) || crc32c(block) != sums[b]) return b;
  return sums.size();
}

}  // namespace

std::string payload_sums_header() {
  std::string out(kMagic, sizeof kMagic);
  put_le(out, kVersion, 4);
  put_le(out, kPayloadBlock, 4);
  return out;
}

Result<std::vector<uint32_t>> decode_payload_sums(std::string_view bytes) {
  if (bytes.size() < kPayloadSumsHeader || bytes.substr(0, kPayloadSumsHeader) != payload_sums_header())
    return make_error(damaged_file_text(kPayloadSumsName));
  ByteReader r(bytes.substr(kPayloadSumsHeader));
  std::vector<uint32_t> sums;
  sums.reserve(r.remaining() / 4);
  uint32_t crc = 0;
  while (r.le(&crc)) sums.push_back(crc);
  return sums;
}

std::string damaged_payload_text(uint64_t offset) {
  return "payloads.bin is damaged at offset " + std::to_string(offset);
}

Status check_payload_tail(int fd, const PayloadSeal& seal) {
  const uint64_t start = seal.length / kPayloadBlock * kPayloadBlock;
  if (start == seal.length) return {};
  std::string bytes;
  if (!read_at(fd, start, seal.length - start, bytes) || crc32c(bytes) != seal.tail_crc)
    return make_error(damaged_payload_text(start));
  return {};
}

// ---- PayloadBlockCheck

PayloadBlockCheck::PayloadBlockCheck(std::vector<uint32_t> sums, const PayloadSeal& seal)
    : sums_(std::move(sums)), end_(seal.length / kPayloadBlock * kPayloadBlock) {
  const uint64_t blocks = end_ / kPayloadBlock;
  assert(sums_.size() >= blocks);  // Requires: a sum for every checked block.
  sums_.resize(blocks);
  const uint64_t words = (blocks + 63) / 64;
  verified_ = std::make_unique<std::atomic<uint64_t>[]>(words);
  for (uint64_t i = 0; i < words; ++i) verified_[i].store(0, std::memory_order_relaxed);
}

bool PayloadBlockCheck::passes(int fd, uint64_t offset, uint64_t length) const {
  if (offset >= end_ || length == 0) return true;
  const uint64_t first = offset / kPayloadBlock;
  const uint64_t last = (std::min(offset + length, end_) - 1) / kPayloadBlock;
  for (uint64_t b = first; b <= last; ++b)
    if (!marked(b)) return verify(fd, b, last);
  return true;
}

bool PayloadBlockCheck::verify(int fd, uint64_t first, uint64_t last) const {
  std::string block;
  for (uint64_t b = first; b <= last; ++b) {
    if (marked(b)) continue;
    const uint64_t at = b * kPayloadBlock;
    if (!read_at(fd, at, kPayloadBlock, block) || crc32c(block) != sums_[b]) {
      std::lock_guard lock(failure_mutex_);
      if (!failure_) failure_ = damaged_payload_text(at);
      return false;
    }
    verified_[b >> 6].fetch_or(uint64_t{1} << (b & 63), std::memory_order_relaxed);
  }
  return true;
}

bool PayloadBlockCheck::has_failure() const {
  std::lock_guard lock(failure_mutex_);
  return failure_.has_value();
}

std::optional<std::string> PayloadBlockCheck::take_failure() const {
  std::lock_guard lock(failure_mutex_);
  return std::exchange(failure_, std::nullopt);
}

// ---- PayloadBlockSums

PayloadBlockSums::PayloadBlockSums(std::vector<uint32_t> sums, const PayloadSeal& seal)
    : sums_(std::move(sums)), seal_(seal) {
  assert(sums_.size() >= seal.length / kPayloadBlock);  // Requires: a sum for every full block.
  sums_.resize(seal.length / kPayloadBlock);
}

Status PayloadBlockSums::check(uint64_t block, std::string_view bytes) const {
  const uint64_t start = block * kPayloadBlock;
  if (start >= seal_.length) return {};
  if (block < sums_.size()) {
    if (bytes.size() == kPayloadBlock && crc32c(bytes) == sums_[block]) return {};
    return make_error(damaged_payload_text(start));
  }
  // The partial block the seal ends in.
  const uint64_t recorded = seal_.length - start;
  if (bytes.size() >= recorded && crc32c(bytes.substr(0, recorded)) == seal_.tail_crc) return {};
  return make_error(damaged_payload_text(start));
}

// ---- PayloadSumWriter

Result<std::unique_ptr<PayloadSumWriter>> PayloadSumWriter::create(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return system_error("payloads.sums");
  // The header is written with the first sum or the first flush, so that
  // an open of a directory without a checkpoint writes nothing.
  std::unique_ptr<PayloadSumWriter> w(new PayloadSumWriter(fd));
  w->state_ = crc32c_init();
  w->header_written_ = false;
  return w;
}

Status PayloadSumWriter::write_header() {
  if (header_written_) return {};
  QD_TRY(write_at(fd_, 0, payload_sums_header()));
  header_written_ = true;
  return {};
}

Result<std::unique_ptr<PayloadSumWriter>> PayloadSumWriter::resume(const std::string& path, int payload_fd,
                                                                   uint64_t length, uint64_t sealed) {
  QD_ASSIGN_OR_RETURN(std::optional<std::string> bytes, read_file_in("", path));
  if (!bytes) return make_error(missing_file_text(kPayloadSumsName));
  QD_ASSIGN_OR_RETURN(std::vector<uint32_t> sums, decode_payload_sums(*bytes));
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return system_error("payloads.sums");
  std::unique_ptr<PayloadSumWriter> w(new PayloadSumWriter(fd));
  // Sums of blocks the payload file no longer holds whole go; so does a
  // torn last entry, and every unsealed sum from the first that does not
  // describe the bytes on disk.
  sums.resize(std::min<uint64_t>(sums.size(), length / kPayloadBlock));
  sums.resize(sums_matching_file(payload_fd, sums, sealed / kPayloadBlock));
  const uint64_t kept = kPayloadSumsHeader + 4 * sums.size();
  if (bytes->size() != kept && ::ftruncate(fd, static_cast<off_t>(kept)) != 0) return system_error("payloads.sums");
  w->sums_ = std::move(sums);
  w->length_ = w->sums_.size() * kPayloadBlock;
  w->state_ = crc32c_init();
  QD_TRY(w->appended_from(payload_fd, w->length_, length));
  return w;
}

PayloadSumWriter::~PayloadSumWriter() {
  if (fd_ >= 0) ::close(fd_);
}

void PayloadSumWriter::appended(std::string_view bytes) {
  while (!bytes.empty()) {
    const uint64_t room = kPayloadBlock - length_ % kPayloadBlock;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(room, bytes.size()));
    state_ = crc32c_update(state_, bytes.substr(0, n));
    length_ += n;
    bytes.remove_prefix(n);
    if (length_ % kPayloadBlock != 0) continue;
    const uint32_t crc = crc32c_final(state_);
    state_ = crc32c_init();
    Status s = write_header();
    if (s.ok()) s = write_at(fd_, file_size(), encode_sum(crc));
    if (!s.ok()) throw FatalError(s.error().message);
    sums_.push_back(crc);
  }
}

Status PayloadSumWriter::appended_from(int fd, uint64_t from, uint64_t to) {
  assert(from == length_);  // Requires: the bytes follow those followed so far.
  std::string chunk;
  constexpr uint64_t kChunk = uint64_t{1} << 20;
  for (uint64_t at = from; at < to; at += kChunk) {
    const uint64_t n = std::min(kChunk, to - at);
    if (!read_at(fd, at, n, chunk)) return make_error(damaged_payload_text(at));
    try {
      appended(chunk);
    } catch (const FatalError& e) {
      return make_error(e.what());
    }
  }
  return {};
}

PayloadSeal PayloadSumWriter::seal() const {
  const bool partial = length_ % kPayloadBlock != 0;
  return PayloadSeal{length_, partial ? crc32c_final(state_) : 0};
}

uint32_t PayloadSumWriter::file_crc() const {
  uint32_t state = crc32c_update(crc32c_init(), payload_sums_header());
  std::string bytes;
  bytes.reserve(4 * sums_.size());
  for (uint32_t crc : sums_) put_le(bytes, crc, 4);
  return crc32c_final(crc32c_update(state, bytes));
}

Status PayloadSumWriter::sync() {
  QD_TRY(write_header());
  return sync_file_data(fd_);
}

}  // namespace quendal
