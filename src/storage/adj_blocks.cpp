// Block pool of the adjacency lists: size classes, free lists and chunks.
#include "storage/adj_blocks.h"

#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "storage/adjacency.h"

namespace quendal {
namespace {

// Chunks grow from 64 entries to this many, so that a small database
// holds little and a large one cuts its blocks from few chunks.
constexpr size_t kChunkEntries = size_t{1} << 16;
// A block above this size gets a chunk of its own.
constexpr uint32_t kOwnChunkAbove = kChunkEntries / 4;

// List headers keep a block's size class above bit 48 of its address
// (adjacency.h). No user-space address reaches those bits on the 64-bit
// machines this builds for; a chunk that did would be misread, so the pool
// stops rather than hand it out.
AdjEntry* checked_chunk(size_t entries) {
  AdjEntry* chunk = new AdjEntry[entries];
  if ((reinterpret_cast<uintptr_t>(chunk) >> 48) != 0) {
    std::fprintf(stderr, "quendal: adjacency chunk at an address above 2^48\n");
    std::abort();
  }
  return chunk;
}

}  // namespace

AdjBlocks::~AdjBlocks() {
  for (AdjEntry* c : chunks_) delete[] c;
}

void AdjBlocks::swap(AdjBlocks& other) noexcept {
  chunks_.swap(other.chunks_);
  free_.swap(other.free_);
  std::swap(tail_, other.tail_);
  std::swap(tail_left_, other.tail_left_);
  std::swap(next_chunk_, other.next_chunk_);
  std::swap(chunk_bytes_, other.chunk_bytes_);
}

uint8_t AdjBlocks::class_for(uint32_t n) {
  // Requires: 1 <= n <= kMaxEntries.
  assert(n >= 1 && n <= kMaxEntries);
  uint8_t k = 0;
  while (class_capacity(k) < n) ++k;
  return k;
}

AdjEntry* AdjBlocks::take(uint8_t k) {
  // Requires: k names a class.
  assert(k < kClassCount);
  if (free_.size() > k && !free_[k].empty()) {
    AdjEntry* p = free_[k].back();
    free_[k].pop_back();
    return p;
  }
  return cut(class_capacity(k));
}

void AdjBlocks::release(AdjEntry* p, uint8_t k) {
  if (free_.size() <= k) free_.resize(size_t{k} + 1);
  free_[k].push_back(p);
}

AdjEntry* AdjBlocks::cut(uint32_t cap) {
  if (cap > kOwnChunkAbove) {
    chunks_.push_back(checked_chunk(cap));
    chunk_bytes_ += uint64_t{cap} * sizeof(AdjEntry);
    return chunks_.back();
  }
  if (tail_left_ < cap) {
    // The old tail is left uncut; it is shorter than one block.
    while (next_chunk_ < cap) next_chunk_ *= 2;
    chunks_.push_back(checked_chunk(next_chunk_));
    chunk_bytes_ += uint64_t{next_chunk_} * sizeof(AdjEntry);
    tail_ = chunks_.back();
    tail_left_ = next_chunk_;
    if (next_chunk_ < kChunkEntries) next_chunk_ *= 2;
  }
  AdjEntry* p = tail_;
  tail_ += cap;
  tail_left_ -= cap;
  return p;
}

}  // namespace quendal
