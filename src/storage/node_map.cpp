// Node map internals: linear probing over record indexes, with
// backward-shift deletion, and swap-with-last removal from the dense
// record array.
#include "storage/node_map.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <new>

#include <sys/mman.h>

#include "common/hash.h"
#include "common/id_map.h"
#include "storage/payload_store.h"

namespace quendal {

namespace {

constexpr size_t kFullSegment = kHugePageSize / sizeof(NodeData);

// Drops the last record segment.
// Requires: two segments or more, so that every one but the last is full.
void pop_segment(std::vector<LargeBlock>& segments, size_t& capacity) {
  assert(segments.size() >= 2);
  segments.pop_back();
  capacity = segments.size() * kFullSegment;
}

// Asks the system to back a full segment with a huge page, as the probe
// table's blocks are from the start; advice only, so a failure is harmless.
void offer_huge_page(const LargeBlock& segment) {
#ifdef MADV_HUGEPAGE
  if (segment.size() == kHugePageSize) ::madvise(segment.data(), segment.size(), MADV_HUGEPAGE);
#endif
}

// Bytes of the length in front of a slug (7 bits a byte, low bits first).
size_t length_bytes(size_t length) {
  size_t n = 1;
  while (length >= 0x80) {
    length >>= 7;
    ++n;
  }
  return n;
}

}  // namespace

uint32_t SlugArena::store(std::string_view bytes) {
  const size_t need = length_bytes(bytes.size()) + bytes.size();
  if (chunks_.empty() || need > chunk_size_ - used_) {
    size_t size = chunks_.empty() ? kFirstChunk : std::min(chunk_size_ * 2, kLastChunk);
    size = std::max(size, need);
    // A reference holds the chunk number in 16 bits.
    if (chunks_.size() == kMaxChunks) throw std::bad_alloc();
    chunks_.emplace_back(new char[size]);
    chunk_size_ = size;
    used_ = 0;
    allocated_ += size;
  }
  // Requires: a position within a chunk fits in 16 bits (a chunk past
  // kLastChunk holds one slug, at 0).
  assert(used_ < (size_t{1} << 16));
  const uint32_t ref = static_cast<uint32_t>(((chunks_.size() - 1) << 16) | used_);
  char* out = chunks_.back().get() + used_;
  size_t length = bytes.size();
  while (length >= 0x80) {
    *out++ = static_cast<char>(0x80 | (length & 0x7F));
    length >>= 7;
  }
  *out++ = static_cast<char>(length);
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  used_ += need;
  return ref;
}

std::string_view SlugArena::at(uint32_t ref) const {
  // Requires: a reference store gave (a record from the files reads its
  // slug through its NodeRef instead).
  assert((ref >> 16) < chunks_.size());
  const unsigned char* p =
      reinterpret_cast<const unsigned char*>(chunks_[ref >> 16].get()) + (ref & 0xFFFF);
  size_t length = 0;
  for (int shift = 0;; shift += 7) {
    const unsigned char b = *p++;
    length |= size_t{b & 0x7Fu} << shift;
    if (b < 0x80) break;
  }
  return {reinterpret_cast<const char*>(p), length};
}

NodeMap::NodeMap() : seed_(id_map_seed()) {}

size_t NodeMap::slot_of(NodeId id) const {
  if (count_ == 0) return SIZE_MAX;
  const uint64_t tag = tag_of(id);
  for (size_t i = home(id);; i = next_slot(i)) {
    uint64_t slot = table_[i];
    uint32_t r = record_of(slot);
    if (r == kEmpty) return SIZE_MAX;
    if (tag_of(slot) == tag && at(r).id == id) return i;
  }
}

const NodeData* NodeMap::find(NodeId id) const {
  size_t slot = slot_of(id);
  return slot == SIZE_MAX ? nullptr : &at(record_of(table_[slot]));
}

NodeData* NodeMap::find(NodeId id) {
  size_t slot = slot_of(id);
  return slot == SIZE_MAX ? nullptr : &at(record_of(table_[slot]));
}

void NodeMap::prefetch_record(NodeId id) const {
  if (table_.empty()) return;
  // The first slot of the chain with id's tag; a few steps cover nearly
  // every chain of a table at most three quarters full.
  constexpr int kSteps = 8;
  size_t i = home(id);
  for (int step = 0; step < kSteps; ++step, i = next_slot(i)) {
    const uint64_t slot = table_[i];
    const uint32_t r = record_of(slot);
    if (r == kEmpty) return;
    if (tag_of(slot) == tag_of(id)) {
      __builtin_prefetch(&at(r));
      return;
    }
  }
}

const NodeData* NodeMap::find_slug(std::string_view slug, const MemoryPayloads* texts) const {
  const NodeData* n = find(seahash(slug));
  return n && this->slug(*n, texts) == slug ? n : nullptr;
}

std::string_view NodeMap::slug(const NodeData& record, const MemoryPayloads* texts) const {
  if (!record.slug_in_text) return slugs_.at(record.slug_at);
  // Requires: texts, the store the record's text lies in (a record reads
  // its slug from its text only in a memory store).
  assert(texts != nullptr);
  // place checked that the slug and the '"' after it lie in one chunk.
  const char* start = texts->data_at(record.payload_offset + record.slug_at, 1);
  assert(start != nullptr);
  const void* quote = std::memchr(start, '"', record.payload_len - record.slug_at);
  assert(quote != nullptr);
  const std::string_view out(start, static_cast<size_t>(static_cast<const char*>(quote) - start));
  // Requires: the text still holds the record's own slug.
  assert(seahash(out) == record.id);
  return out;
}

std::optional<uint32_t> NodeMap::text_slug_at(std::string_view text, std::string_view slug) {
  // A put stamps `_id` after the user's members, followed at most by
  // `_key` and the closing brace, so the slug's closing quote is among the
  // text's last five quotes; each is tried as the end of the slug. Any
  // place where the slug's bytes end at a quote reads back as the slug.
  constexpr int kQuotesTried = 5;
  // One pass over the slug (short: a loop beats two library calls) finds
  // a quote and the first '/'.
  size_t slash = slug.size();
  for (size_t i = slug.size(); i-- > 0;) {
    if (slug[i] == '"') return std::nullopt;
    if (slug[i] == '/') slash = i;
  }
  if (slug.empty()) return std::nullopt;
  auto ends_at = [&](size_t quote) {
    return quote >= slug.size() && quote < text.size() && text[quote] == '"' &&
           std::memcmp(text.data() + quote - slug.size(), slug.data(), slug.size()) == 0;
  };
  // First the two tails a put writes: `"<slug>","_key":"<key>"}`, where
  // the stamped key is the slug past its first '/', and `"<slug>"}`.
  constexpr std::string_view kKeyMember = "\",\"_key\":\"";
  const size_t key_len = slash < slug.size() ? slug.size() - 1 - slash : slug.size();
  if (text.size() >= key_len + kKeyMember.size() + 2) {
    const size_t quote = text.size() - 2 - key_len - kKeyMember.size();
    if (ends_at(quote)) return static_cast<uint32_t>(quote - slug.size());
  }
  if (text.size() >= 2 && ends_at(text.size() - 2)) return static_cast<uint32_t>(text.size() - 2 - slug.size());
  // Then the last few quotes, walked back a byte at a time.
  int tried = 0;
  for (size_t quote = text.size(); quote-- > slug.size() && tried < kQuotesTried;) {
    if (text[quote] != '"') continue;
    ++tried;
    if (std::memcmp(text.data() + quote - slug.size(), slug.data(), slug.size()) == 0)
      return static_cast<uint32_t>(quote - slug.size());
  }
  return std::nullopt;
}

size_t NodeMap::slots_for(size_t count) {
  size_t cap = kFirstSlots;
  while (count * 4 > cap * 3) cap *= 2;
  return cap;
}

void NodeMap::grow() { rehash(table_.empty() ? kFirstSlots : table_.size() * 2); }

void NodeMap::rehash(size_t cap) {
  // A new vector rather than assign, so that a smaller table also gives
  // back the larger one's memory. The old slots are placed again as they
  // are: a home needs only the tag a slot holds.
  std::vector<uint64_t, LargeAllocator<uint64_t>> old(cap, kEmptySlot);
  old.swap(table_);
  mask_ = cap - 1;
  shift_ = 64;
  for (size_t c = cap; c > 1; c >>= 1) --shift_;
  for (uint64_t slot : old) {
    if (record_of(slot) == kEmpty) continue;
    size_t i = home(slot);
    while (record_of(table_[i]) != kEmpty) i = next_slot(i);
    table_[i] = slot;
  }
}

void NodeMap::reserve(size_t count) {
  if (slots_for(count) > table_.size()) rehash(slots_for(count));
}

NodeData& NodeMap::add(NodeId id) {
  // The table is kept at most three quarters full.
  if ((count_ + 1) * 4 > table_.size() * 3) grow();
  reserve_one();
  uint32_t r = static_cast<uint32_t>(count_++);
  NodeData& record = at(r);
  record = NodeData{};
  record.id = id;
  size_t i = home(id);
  while (record_of(table_[i]) != kEmpty) i = next_slot(i);
  table_[i] = make_slot(id, r);
  return record;
}

NodeData& NodeMap::insert(NodeId id, std::string_view slug) {
  const uint32_t ref = slugs_.store(slug);
  NodeData& record = add(id);
  record.slug_at = ref;
  return record;
}

NodeData& NodeMap::insert_placed(NodeId id, std::string_view slug, PayloadLocation at, std::string_view stored,
                                 const MemoryPayloads* texts) {
  std::optional<uint32_t> in_text = texts ? text_slug_within(*texts, at, stored, slug) : std::nullopt;
  const uint32_t ref = in_text ? *in_text : slugs_.store(slug);
  NodeData& record = add(id);
  record.payload_offset = at.offset;
  record.payload_len = at.length;
  payload_bytes_ += at.length;
  record.slug_in_text = in_text.has_value();
  record.slug_at = ref;
  return record;
}

void NodeMap::place(NodeData& record, std::string_view slug, PayloadLocation at, std::string_view stored,
                    const MemoryPayloads* texts) {
  std::optional<uint32_t> in_text = texts ? text_slug_within(*texts, at, stored, slug) : std::nullopt;
  if (in_text) {
    record.slug_in_text = 1;
    record.slug_at = *in_text;
  } else if (record.slug_in_text) {
    record.slug_in_text = 0;
    record.slug_at = slugs_.store(slug);
  }
  payload_bytes_ += uint64_t{at.length} - record.payload_len;
  record.payload_offset = at.offset;
  record.payload_len = at.length;
}

void NodeMap::move_payloads(const MemoryPayloads& from, MemoryPayloads& to) {
  std::string scratch;
  for (size_t r = 0; r < count_; ++r) {
    NodeData& record = at(r);
    // Both read from `from`, which outlives the loop.
    const std::string_view slug = this->slug(record, &from);
    std::optional<std::string_view> bytes = from.view(record.payload_offset, record.payload_len);
    if (!bytes) {
      const bool read = from.read(record.payload_offset, record.payload_len, scratch);
      // Requires: the record's payload lies in `from`.
      assert(read);
      (void)read;
      bytes = scratch;
    }
    place(record, slug, to.append(*bytes), *bytes, &to);
  }
}

std::optional<uint32_t> NodeMap::text_slug_within(const MemoryPayloads& texts, PayloadLocation at,
                                                  std::string_view stored, std::string_view slug) {
  if (stored.size() != at.length) return std::nullopt;
  std::optional<uint32_t> pos = text_slug_at(stored, slug);
  // The slug and its closing quote must be readable in place.
  if (!pos || !texts.view(at.offset + *pos, slug.size() + 1)) return std::nullopt;
  return pos;
}

void NodeMap::erase_slot(size_t i) {
  size_t j = i;
  for (;;) {
    j = next_slot(j);
    if (record_of(table_[j]) == kEmpty) break;
    size_t h = home(table_[j]);
    bool movable = (i <= j) ? (h <= i || h > j) : (h <= i && h > j);
    if (movable) {
      table_[i] = table_[j];
      i = j;
    }
  }
  table_[i] = kEmptySlot;
}

bool NodeMap::take(NodeId id, NodeData& out) {
  size_t slot = slot_of(id);
  if (slot == SIZE_MAX) return false;
  uint32_t r = record_of(table_[slot]);
  out = at(r);
  payload_bytes_ -= out.payload_len;
  erase_slot(slot);
  uint32_t last = static_cast<uint32_t>(count_ - 1);
  if (r != last) {
    // The last record moves into the hole; its slot is repointed.
    at(r) = at(last);
    table_[slot_of(at(r).id)] = make_slot(at(r).id, r);
  }
  --count_;
  // A full segment is given back once the one before it is empty too, so
  // that a map hovering at a segment boundary does not map and unmap.
  if (segments_.size() > 2 && count_ <= (segments_.size() - 2) * kSegmentSize) pop_segment(segments_, capacity_);
  return true;
}

void NodeMap::reserve_one() {
  if (count_ < capacity_) return;
  // A segment of a huge page is filled in ordinary pages, which are
  // resident only as far as it is filled, and is offered to the system as
  // a huge page once full (the system merges its pages in the background;
  // nothing is copied here).
  if (capacity_ < kSegmentSize) {
    size_t grown = std::min(std::max<size_t>(capacity_ * 2, 64), kSegmentSize);
    LargeBlock block(grown * sizeof(NodeData), BlockUse::Appended);
    if (count_ > 0) std::memcpy(block.data(), segments_[0].data(), count_ * sizeof(NodeData));
    if (segments_.empty()) segments_.push_back(std::move(block));
    else segments_[0] = std::move(block);
    capacity_ = grown;
    return;
  }
  offer_huge_page(segments_.back());
  segments_.emplace_back(kSegmentSize * sizeof(NodeData), BlockUse::Appended);
  capacity_ += kSegmentSize;
}

size_t NodeMap::table_bytes() const {
  return capacity_ * sizeof(NodeData) + table_.capacity() * sizeof(uint64_t);
}

void NodeMap::shrink_to_fit() {
  if (count_ == 0) {
    segments_.clear();
    capacity_ = 0;
    decltype(table_)().swap(table_);
    return;
  }
  // Records: full segments past the last one in use go; a map within its
  // first segment moves into a block of exactly its size.
  size_t needed = (count_ + kSegmentSize - 1) / kSegmentSize;
  while (segments_.size() > needed) pop_segment(segments_, capacity_);
  if (segments_.size() == 1 && count_ < capacity_) {
    LargeBlock block(count_ * sizeof(NodeData));
    std::memcpy(block.data(), segments_[0].data(), count_ * sizeof(NodeData));
    segments_[0] = std::move(block);
    capacity_ = count_;
  }
  if (slots_for(count_) < table_.size()) rehash(slots_for(count_));
}

}  // namespace quendal
