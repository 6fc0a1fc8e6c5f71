// The payload file of a checkpoint (see payload_rewrite.h). The copy reads
// the old file in runs of nearby payloads (one read per run, a gap of a
// block or more ends a run, so a block holding only dead bytes is never
// read) and writes the new one in large chunks; each chunk is summed into
// the new payloads.sums as it goes.
#include "persist/payload_rewrite.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>

#include "storage/checkpoint_files.h"
#include "storage/file_io.h"
#include "storage/payload_store.h"
#include "storage/payload_sums.h"
#include "storage/topology/topology_writer.h"

namespace quendal {

struct PayloadCheckpoint::Row {
  uint32_t index;  // in the topology writer
  uint64_t offset;
  uint32_t length;
};

namespace {

using Row = PayloadCheckpoint::Row;

constexpr const char* kPayloadsName = "payloads.bin";
constexpr uint64_t kRunBytes = uint64_t{4} << 20;
constexpr uint64_t kChunkBytes = uint64_t{4} << 20;

// The writer's rows by old offset, and the bytes they use (a range shared
// by several nodes once).
std::vector<Row> rows_by_offset(const TopologyWriter& writer, uint64_t& live) {
  std::vector<Row> rows;
  rows.reserve(writer.node_count());
  for (size_t i = 0; i < writer.node_count(); ++i) {
    const TopoNodeRow& r = writer.node_row(i);
    rows.push_back({static_cast<uint32_t>(i), r.payload_offset, r.payload_len});
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return a.offset != b.offset ? a.offset < b.offset : a.length < b.length;
  });
  live = 0;
  for (size_t k = 0; k < rows.size(); ++k)
    if (k == 0 || rows[k].offset != rows[k - 1].offset || rows[k].length != rows[k - 1].length)
      live += rows[k].length;
  return rows;
}

bool same_range(const Row& a, const Row& b) { return a.offset == b.offset && a.length == b.length; }

Error unreadable(const PayloadStore& store, uint64_t offset) {
  if (Status failed = store.take_read_failure(); !failed.ok()) return std::move(failed).error();
  return make_error("payloads.bin: the payload at offset " + std::to_string(offset) + " cannot be read");
}

}  // namespace

PayloadCheckpoint::PayloadCheckpoint(PayloadCheckpoint&& o) noexcept
    : dir_(std::move(o.dir_)),
      fd_(std::exchange(o.fd_, -1)),
      end_(o.end_),
      sums_(std::move(o.sums_)),
      kept_sums_(o.kept_sums_),
      prepared_(std::move(o.prepared_)),
      moves_(std::move(o.moves_)) {}

PayloadCheckpoint& PayloadCheckpoint::operator=(PayloadCheckpoint&& o) noexcept {
  std::swap(dir_, o.dir_);
  std::swap(fd_, o.fd_);
  std::swap(end_, o.end_);
  std::swap(sums_, o.sums_);
  std::swap(kept_sums_, o.kept_sums_);
  std::swap(prepared_, o.prepared_);
  std::swap(moves_, o.moves_);
  return *this;
}

PayloadCheckpoint::~PayloadCheckpoint() {
  if (fd_ >= 0) ::close(fd_);
  // Files not handed over to a commit go.
  for (const std::string& name : prepared_) (void)remove_in(dir_, name + ".tmp");
}

Result<PayloadCheckpoint> PayloadCheckpoint::prepare(const PayloadStore& store, const std::string& dir,
                                                     TopologyWriter& writer, uint64_t dead_divisor) {
  const FilePayloads* file = store.file();
  assert(file != nullptr);  // Requires: the writable file store.
  PayloadCheckpoint out;
  out.dir_ = dir;
  uint64_t live = 0;
  std::vector<Row> rows = rows_by_offset(writer, live);
  const uint64_t end = file->end();
  if ((end - std::min(live, end)) * dead_divisor > end) {
    // The new file, then its sums: both go if anything below fails.
    const std::string path = path_in(dir, std::string(kPayloadsName) + ".tmp");
    out.fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out.fd_ < 0) return make_error(std::string("payloads.bin.tmp: ") + std::strerror(errno));
    out.prepared_.push_back(kPayloadsName);
    QD_ASSIGN_OR_RETURN(out.sums_, PayloadSumWriter::create(path_in(dir, std::string(kPayloadSumsName) + ".tmp")));
    out.prepared_.push_back(kPayloadSumsName);
    QD_TRY(out.copy_live(store, rows, writer));
    return out;
  }
  if (file->sums()) {
    // Requires: the file is synced up to its end, and its sums after it
    // (FilePayloads::sync), so that every sum the checkpoint seals is of
    // bytes on disk.
    assert(file->synced_end() == end);
    out.kept_sums_ = file->sums();
    return out;
  }
  QD_ASSIGN_OR_RETURN(out.sums_, PayloadSumWriter::create(path_in(dir, std::string(kPayloadSumsName) + ".tmp")));
  out.prepared_.push_back(kPayloadSumsName);
  QD_TRY(out.sums_->appended_from(file->fd(), 0, end));
  QD_TRY(out.sums_->sync());
  checkpoint_file_op_done();
  return out;
}

Status PayloadCheckpoint::copy_live(const PayloadStore& store, const std::vector<Row>& rows,
                                    TopologyWriter& writer) {
  std::string run;
  std::string chunk;
  auto flush = [&]() -> Status {
    if (chunk.empty()) return {};
    QD_TRY(write_all(fd_, chunk, "payloads.bin.tmp: the disk accepts no more bytes"));
    try {
      sums_->appended(chunk);
    } catch (const FatalError& e) {
      return make_error(e.what());
    }
    end_ += chunk.size();
    chunk.clear();
    checkpoint_file_op_done();
    return {};
  };
  moves_.reserve(rows.size());
  uint64_t last_new = 0;
  for (size_t i = 0; i < rows.size();) {
    // A run of payloads close together, read at once.
    size_t j = i;
    const uint64_t start = rows[i].offset;
    uint64_t stop = start + rows[i].length;
    while (j + 1 < rows.size() && rows[j + 1].offset < stop + kPayloadBlock &&
           std::max(stop, rows[j + 1].offset + rows[j + 1].length) - start <= kRunBytes) {
      ++j;
      stop = std::max(stop, rows[j].offset + rows[j].length);
    }
    if (!store.read_into(start, stop - start, run)) return unreadable(store, start);
    for (size_t k = i; k <= j; ++k) {
      if (k == 0 || !same_range(rows[k], rows[k - 1])) {
        last_new = end_ + chunk.size();
        chunk.append(run, static_cast<size_t>(rows[k].offset - start), rows[k].length);
      }
      writer.set_payload_offset(rows[k].index, last_new);
      moves_.emplace_back(writer.node_id(rows[k].index), last_new);
      if (chunk.size() >= kChunkBytes) QD_TRY(flush());
    }
    i = j + 1;
  }
  QD_TRY(flush());
  QD_TRY(sync_file_data(fd_));
  checkpoint_file_op_done();
  QD_TRY(sums_->sync());
  checkpoint_file_op_done();
  return {};
}

std::vector<FileSum> PayloadCheckpoint::sums() const {
  const PayloadSumWriter* w = sums_ ? sums_.get() : kept_sums_;
  assert(w != nullptr);
  const PayloadSeal seal = w->seal();
  FileSum payloads{kPayloadsName, seal.length, seal.tail_crc, true};
  payloads.tail_summed = true;
  FileSum block_sums{kPayloadSumsName, w->file_size(), w->file_crc(), false};
  block_sums.prefix = true;
  return {payloads, block_sums};
}

void PayloadCheckpoint::switch_store(PayloadStore& store) {
  if (fd_ >= 0) {
    PayloadStore next = PayloadStore::adopt_file(std::exchange(fd_, -1), end_);
    next.set_block_sums(std::move(sums_));
    next.field_table = std::move(store.field_table);
    next.write_binary = store.write_binary;
    store = std::move(next);
  } else if (sums_) {
    store.set_block_sums(std::move(sums_));
  }
}

}  // namespace quendal
