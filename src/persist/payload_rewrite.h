// What a checkpoint does with payloads.bin: keep it, sealed at its present
// length, or, when the dead bytes (payloads replaced or left by removed
// nodes) exceed a share of the file, rewrite it with the live payloads
// only. An auto-compaction rewrites when more than half is dead, so that a
// rewrite, which costs a copy of the live bytes, comes after at least as
// many bytes of writes; a compaction asked for rewrites when more than an
// eighth is dead, so that the file it leaves is within 8/7 of the live
// bytes.
//
// The rewrite copies every node's payload, in the order of the old
// offsets (the file is read front to back, and payloads written together
// stay together), into payloads.bin.tmp, with the block sums into
// payloads.sums.tmp, and points the topology writer's rows at the new
// offsets, so that the nodes.bin of the same checkpoint addresses the new
// file. Both files are prepared files of the checkpoint (listed in its
// commit record, installed with the others), which keeps every instant
// safe to crash at:
//   - before the commit record is in place, an open deletes the ".tmp"
//     files and reads the old checkpoint, whose nodes point into the old
//     payloads.bin, which nothing has touched;
//   - from the commit on, an open finishes the install first, so the new
//     nodes.bin always meets the new payloads.bin; a read-only open reads
//     the pending files under their ".tmp" names meanwhile.
// The handle switches to the new file right at the commit: the new file's
// descriptor, opened when it was created, stays the same inode through
// the rename, so later appends go to what the directory will hold. A
// reader holding the old payloads.bin open keeps reading the old inode.
//
// Keeping the file records its length and the sum of its partial last
// block; a store without block sums (a directory written before them) has
// them computed from the whole file once, into payloads.sums.tmp.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "storage/checkpoint_sums.h"

namespace quendal {

class PayloadStore;
class PayloadSumWriter;
class TopologyWriter;

class PayloadCheckpoint {
 public:
  // Decides and prepares. `writer` holds every node the checkpoint
  // writes; with a rewrite its rows get their new offsets. The file is
  // rewritten when its dead bytes exceed 1 / `dead_divisor` of it. A
  // damaged block of a live payload fails it with the damage text.
  // Requires: the store is the writable file store.
  static Result<PayloadCheckpoint> prepare(const PayloadStore& store, const std::string& dir,
                                           TopologyWriter& writer, uint64_t dead_divisor);
  static constexpr uint64_t kAutoDeadDivisor = 2;
  static constexpr uint64_t kAskedDeadDivisor = 8;
  PayloadCheckpoint(PayloadCheckpoint&&) noexcept;
  PayloadCheckpoint& operator=(PayloadCheckpoint&&) noexcept;
  ~PayloadCheckpoint();

  // The checkpoint.sums entries of payloads.bin and payloads.sums.
  std::vector<FileSum> sums() const;
  // The files prepared under their ".tmp" names, for the commit record.
  const std::vector<std::string>& prepared() const { return prepared_; }
  bool rewritten() const { return fd_ >= 0; }
  // (node id, new offset) of every node, when rewritten.
  const std::vector<std::pair<uint64_t, uint64_t>>& moves() const { return moves_; }

  // The checkpoint is committed: the prepared files are its own now, and
  // stay for an open to install should this handle fail to.
  void hand_over() { prepared_.clear(); }
  // Once the checkpoint is committed: the store continues on the new
  // file (or with the new sums), keeping its field table.
  void switch_store(PayloadStore& store);

  // A node's payload as the copy sees it (defined where it is used).
  struct Row;

 private:
  PayloadCheckpoint() = default;
  // Copies the rows' payloads into the new file, pointing the rows there.
  Status copy_live(const PayloadStore& store, const std::vector<Row>& rows, TopologyWriter& writer);

  std::string dir_;
  int fd_ = -1;  // the new payloads.bin, when rewritten
  uint64_t end_ = 0;
  std::unique_ptr<PayloadSumWriter> sums_;  // a new sums file, when prepared
  const PayloadSumWriter* kept_sums_ = nullptr;
  std::vector<std::string> prepared_;
  std::vector<std::pair<uint64_t, uint64_t>> moves_;
};

}  // namespace quendal
