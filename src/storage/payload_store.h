// Where node payloads live. A payload is addressed by (offset, length) and
// the store only ever appends: a put writes the new text at the end and the
// node record is pointed at it; replaced bytes stay until a compaction
// rewrites the store. An in-memory database keeps its payloads in a chunked
// byte arena, which the database replaces with a copy of its live payloads
// once the dead bytes outweigh them (Database::reclaim_payloads); a
// directory database appends to payloads.bin.
//
// Reads never fail loudly: any problem gives none, and the caller decides
// what a missing payload means. Writes to the file cannot fail softly: a
// failed write is a FatalError, and `end` moves only after a complete write.
//
// A remote database's payloads live in an object store, read through a
// PayloadSource. A fetch that fails says nothing about the document, so
// the remote store also keeps the first fetch failure since it was last
// taken (take_read_failure); the calls that read payloads check it before
// they answer, and fail with it. While a failure is kept, reads fail
// without asking the source again. It refuses every write.
//
// The local file stores keep the same way the first damage their block
// sums found ("payloads.bin is damaged at offset {n}"): the damaged
// block's bytes are never returned, and the read fails.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "common/document_depth.h"
#include "common/json_value.h"
#include "common/large_alloc.h"
#include "common/result.h"
#include "storage/payload_source.h"

namespace quendal {

// The FatalError of a failed write to payloads.bin or payloads.sums, with
// the file's name and the system's reason, for a caller that can report
// them (an open, whose replay writes payloads before any handle exists).
class PayloadWriteFailure : public FatalError {
 public:
  PayloadWriteFailure(const std::string& message, const char* file, std::string reason)
      : FatalError(message), file_(file), reason_(std::move(reason)) {}
  const char* file() const { return file_; }
  const std::string& reason() const { return reason_; }

 private:
  const char* file_;
  std::string reason_;
};

class PayloadBlockCheck;
class PayloadSumWriter;

// kDocumentMaxDepth (common/document_depth.h) bounds the documents read here.

// The largest payload a node record can address (its length is a u32).
inline constexpr uint64_t kMaxPayloadLen = 0xFFFFFFFFull;

struct PayloadLocation {
  uint64_t offset = 0;
  uint32_t length = 0;
  friend bool operator==(const PayloadLocation&, const PayloadLocation&) = default;
};

// The interned member names of binary payload records; the index of a name
// is its number in a record.
struct FieldTable {
  std::vector<std::string> names;
  std::unordered_map<std::string, uint32_t> numbers;
};

// Payload bytes held in memory, in chunks that never move, so that growth
// never copies what is already stored. Chunks double from 64 KiB up to
// 2 MiB (a small database stays small) and are 2 MiB from then on. Offsets
// are positions in the concatenation of the chunks; a payload may span a
// chunk boundary.
class MemoryPayloads {
 public:
  static constexpr size_t kFirstChunk = size_t{64} << 10;
  static constexpr size_t kLastChunk = size_t{2} << 20;

  uint64_t size() const { return size_; }
  PayloadLocation append(std::string_view bytes);
  // Room for n bytes just past the stored ones, inside the chunk the next
  // append writes into; null when they would cross into another chunk.
  // Bytes written there are not stored until commit_tail.
  char* tail(size_t n);
  // Stores the n bytes written at tail(n), as append would have.
  // Requires: tail(n) gave room and nothing was appended since.
  PayloadLocation commit_tail(size_t n);
  // Copies [offset, offset + length) into out; false when the range does
  // not lie within the stored bytes.
  bool read(uint64_t offset, uint64_t length, std::string& out) const;
  // The stored bytes in place when they lie within one chunk.
  std::optional<std::string_view> view(uint64_t offset, uint64_t length) const;
  // The first of those bytes, the same way; null when view gives none or
  // the range is empty. For scan loops, where a pointer returns in a
  // register and an optional view through memory.
  const char* data_at(uint64_t offset, uint64_t length) const;
  // Starts loading the first bytes at offset into the cache.
  void prefetch(uint64_t offset) const {
    if (offset >= size_) return;
    auto [k, pos] = locate(offset);
    __builtin_prefetch(chunks_[k].data() + pos);
  }

 private:
  // Chunk index and position within it of a byte offset.
  static std::pair<size_t, size_t> locate(uint64_t offset);

  std::vector<LargeBlock> chunks_;
  uint64_t size_ = 0;
};

// payloads.bin of a directory database: an open descriptor and the offset
// at which the next payload goes. With block sums (storage/payload_sums.h)
// a read from a block of the checkpoint's part is refused when the block
// is damaged, and the appends are summed into payloads.sums.
class FilePayloads {
 public:
  FilePayloads(int fd, uint64_t end);
  FilePayloads(FilePayloads&& other) noexcept;
  FilePayloads& operator=(FilePayloads&& other) noexcept;
  FilePayloads(const FilePayloads&) = delete;
  FilePayloads& operator=(const FilePayloads&) = delete;
  ~FilePayloads();

  int fd() const { return fd_; }
  uint64_t end() const { return end_; }
  // A write failed: the file's end is no longer known to be sound.
  bool failed() const { return failed_; }
  PayloadLocation append(std::string_view bytes);
  std::vector<PayloadLocation> append_batch(std::span<const std::string_view> items);
  bool read(uint64_t offset, uint64_t length, std::string& out) const;
  // Flushes the file's data to disk, then the block sums, whose sums are
  // then of bytes on disk.
  Status sync() const;
  // The end at the last sync that succeeded (0 before one).
  uint64_t synced_end() const { return synced_end_; }

  void set_check(std::unique_ptr<PayloadBlockCheck> check);
  void set_sums(std::unique_ptr<PayloadSumWriter> sums);
  const PayloadBlockCheck* check() const { return check_.get(); }
  // The writer of payloads.sums; null when the file's appends are not
  // summed (a directory written before block sums, until a compaction).
  const PayloadSumWriter* sums() const { return sums_.get(); }

 private:
  void write_at_end(std::string_view bytes, const char* write_message);
  // Sums appended bytes into payloads.sums, when it is kept.
  void follow(std::string_view bytes);

  int fd_;
  uint64_t end_;
  mutable uint64_t synced_end_ = 0;
  bool failed_ = false;
  std::unique_ptr<PayloadBlockCheck> check_;
  std::unique_ptr<PayloadSumWriter> sums_;
};

// The payloads of a remote database: a source behind one mutex, held for
// the whole of a read (store requests and spill-file I/O included). A read
// that ends by an exception while holding it poisons the store: every
// later read fails.
class RemotePayloads {
 public:
  explicit RemotePayloads(std::unique_ptr<PayloadSource> source);
  RemotePayloads(RemotePayloads&&) noexcept;
  RemotePayloads& operator=(RemotePayloads&&) noexcept;
  ~RemotePayloads();

  [[noreturn]] PayloadLocation append(std::string_view bytes);
  [[noreturn]] std::vector<PayloadLocation> append_batch(std::span<const std::string_view> items);
  // False (and the failure kept) when the bytes cannot be fetched whole.
  bool read(uint64_t offset, uint64_t length, std::string& out) const;
  std::optional<std::string> take_failure() const;
  bool has_failure() const;
  void begin_call() const;
  void end_call() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// The payloads of a read-only directory open: payloads.bin read only below
// the length it had at the open (a writer in another process may append
// past it at any time), and a memory tail, at offsets from that length up,
// for the payloads the log replay brings. It never writes to the file.
class ReadOnlyPayloads {
 public:
  // `fd` may be -1: no file, every payload in the tail.
  ReadOnlyPayloads(int fd, uint64_t base_len);
  ReadOnlyPayloads(ReadOnlyPayloads&& other) noexcept;
  ReadOnlyPayloads& operator=(ReadOnlyPayloads&& other) noexcept;
  ReadOnlyPayloads(const ReadOnlyPayloads&) = delete;
  ReadOnlyPayloads& operator=(const ReadOnlyPayloads&) = delete;
  ~ReadOnlyPayloads();

  int fd() const { return fd_; }
  PayloadLocation append(std::string_view bytes);
  bool read(uint64_t offset, uint64_t length, std::string& out) const;
  void set_check(std::unique_ptr<PayloadBlockCheck> check);
  const PayloadBlockCheck* check() const { return check_.get(); }

 private:
  int fd_;
  uint64_t base_;
  MemoryPayloads tail_;
  std::unique_ptr<PayloadBlockCheck> check_;
};

inline constexpr const char* kRemoteWriteRefusal =
    "quendal: cannot write to remote payload store (read-only)";

class PayloadStore {
 public:
  // A new in-memory store.
  PayloadStore() = default;
  // Opens an existing payloads.bin for reading and writing; the next
  // payload goes at `end`.
  static Result<PayloadStore> open_file(const std::string& path, uint64_t end);
  // Takes over an open descriptor (for a store whose file is already open).
  static PayloadStore adopt_file(int fd, uint64_t end);
  // The read-only store of a remote database over `source`.
  static PayloadStore remote(std::unique_ptr<PayloadSource> source);
  // The store of a read-only directory open: payloads.bin at `path` read
  // below `base_len` (no file at all when path is empty), replayed
  // payloads kept in memory.
  static Result<PayloadStore> read_only(const std::string& path, uint64_t base_len);

  PayloadLocation append(std::string_view bytes);
  std::vector<PayloadLocation> append_batch(std::span<const std::string_view> items);
  // For a writer that builds a payload where it will be stored: room for
  // n bytes at the store's end (the memory store only, and only inside one
  // chunk; null otherwise), then the append of the n bytes written there.
  // The room stays valid until the next append.
  char* append_room(size_t n);
  // Requires: append_room(n) gave room and nothing was appended since.
  PayloadLocation append_written(size_t n);

  // The stored bytes, or none when they cannot be read in full. Length 0
  // gives empty bytes wherever the offset lies.
  std::optional<std::string> read(uint64_t offset, uint64_t length) const;
  // Like read, into a caller's buffer (reused across calls on hot paths).
  bool read_into(uint64_t offset, uint64_t length, std::string& out) const;
  // The stored bytes as a view: in place when the memory store holds them
  // in one piece, otherwise read into `scratch`. Valid until the next
  // append or until scratch changes.
  std::optional<std::string_view> read_view(uint64_t offset, uint64_t length, std::string& scratch) const;
  // Starts loading a payload into the cache (memory store only).
  void prefetch(uint64_t offset) const {
    if (const MemoryPayloads* m = memory()) m->prefetch(offset);
  }
  // The payload as a JSON value; none when unreadable or not decodable.
  std::optional<json::Value> read_value(uint64_t offset, uint32_t length) const;
  // The payload as JSON text: the stored text itself, unchecked.
  std::optional<std::string> read_json_text(uint64_t offset, uint32_t length) const;
  // The same text as a view: in place when the store can give one,
  // otherwise read into `scratch`. Valid until the next append or until
  // scratch changes.
  std::optional<std::string_view> read_json_view(uint64_t offset, uint32_t length,
                                                 std::string& scratch) const;

  // Reads made so far, whatever their outcome; lets tests show that a path
  // reads no payload.
  uint64_t read_count() const { return reads_; }
  // Counts n reads made in place through memory() (a scan loop's own).
  void count_reads(uint64_t n) const { reads_ += n; }

  const MemoryPayloads* memory() const { return std::get_if<MemoryPayloads>(&store_); }
  // Puts `bytes` in place of the memory store's bytes, which are freed.
  // Requires: the memory store.
  void replace_memory(MemoryPayloads bytes);
  const FilePayloads* file() const { return std::get_if<FilePayloads>(&store_); }
  bool failed() const { return file() && file()->failed(); }
  // Flushes payloads.bin to disk; nothing for the memory store.
  Status sync() const { return file() ? file()->sync() : Status(); }
  bool is_remote() const { return std::holds_alternative<RemotePayloads>(store_); }
  // The first failed fetch of a remote store since the last call, taken
  // out (the source's text, "fetching payloads.bin: ..." or "reading
  // payloads.bin: ..."), or the first damage a local file store's block
  // sums found; ok otherwise.
  Status take_read_failure() const;
  // Whether a read failed since the last take_read_failure; leaves it.
  bool has_read_failure() const;
  // Brackets the reads of one call (PayloadSource::begin_call); nothing
  // for the local stores. PayloadCallScope pairs them.
  void begin_call() const;
  void end_call() const;

  // payloads.bin's descriptor in the local file stores; -1 otherwise.
  int file_descriptor() const;
  // Checks reads from the file against its block sums (the local file
  // stores only; others ignore it).
  void set_block_check(std::unique_ptr<PayloadBlockCheck> check);
  // Sums the appends into payloads.sums (the writable file store only).
  void set_block_sums(std::unique_ptr<PayloadSumWriter> sums);

  FieldTable field_table;
  // Set when compaction should write binary payload records.
  bool write_binary = false;

 private:
  const PayloadBlockCheck* block_check() const;

  explicit PayloadStore(FilePayloads file) : store_(std::move(file)) {}
  explicit PayloadStore(RemotePayloads remote) : store_(std::move(remote)) {}
  explicit PayloadStore(ReadOnlyPayloads view) : store_(std::move(view)) {}

  std::variant<MemoryPayloads, FilePayloads, RemotePayloads, ReadOnlyPayloads> store_;
  mutable uint64_t reads_ = 0;
};

// The reads of one call of the database, over a store.
class PayloadCallScope {
 public:
  explicit PayloadCallScope(const PayloadStore& store) : store_(store) { store_.begin_call(); }
  ~PayloadCallScope() { store_.end_call(); }
  PayloadCallScope(const PayloadCallScope&) = delete;
  PayloadCallScope& operator=(const PayloadCallScope&) = delete;

 private:
  const PayloadStore& store_;
};

// Compact JSON text of a value: no white space, keys sorted.
std::string json_to_text(const json::Value& value);

// Decimal text of a signed 64-bit number.
std::string format_i64(int64_t value);

}  // namespace quendal
