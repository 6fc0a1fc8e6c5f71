// The `_key` check of a full open (see member_keys.h).
#include "persist/member_keys.h"

#include <sys/stat.h>

#include <algorithm>
#include <cassert>
#include <utility>

#include "common/json_value.h"
#include "common/prefetch.h"
#include "storage/json_surgery.h"
#include "storage/payload_store.h"
#include "storage/payload_sums.h"
#include "storage/slug_key.h"

namespace quendal {

namespace {

// The blocks of payloads.bin one piece reads at most: 4 MiB, enough to
// make a read cheap per byte, few enough that two workers finish close
// together.
constexpr uint64_t kPieceBlocks = 64;

// Whether a text is written in JSON as itself between quotes.
bool needs_no_escape(std::string_view text) {
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20; });
}

// Whether a stored JSON object's last member is `"_key":"key"`, written
// without white space or escapes, as a put stamps it. In a valid JSON text
// that ending can only be the object's last top-level member: the final
// quote closes a string, which holds no quote, so it is "key"; the colon
// before it makes it a member's value, whose name is the string before,
// "_key"; and the final brace closes the top-level object. The last of
// duplicate names is the one a reader keeps.
bool ends_with_plain_key(std::string_view text, std::string_view key) {
  constexpr std::string_view kName = "\"_key\":\"";
  if (text.size() < kName.size() + key.size() + 3 || !text.ends_with("\"}")) return false;
  text.remove_suffix(2);
  if (!text.ends_with(key)) return false;
  text.remove_suffix(key.size());
  if (!text.ends_with(kName)) return false;
  text.remove_suffix(kName.size());
  return text.back() == ',' || text.back() == '{';
}

}  // namespace

uint64_t payload_file_length(const PayloadStore& payloads) {
  struct stat st;
  return ::fstat(payloads.file_descriptor(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

bool key_matches(const PayloadStore& payloads, std::string_view stored, uint64_t offset, uint32_t length,
                 std::string_view want) {
  std::optional<std::string> text;
  if (!stored.empty() && (stored[0] == 1 || stored[0] == 2)) {
    text = payloads.read_json_text(offset, length);
    if (!text) return false;
    stored = *text;
  }
  if (needs_no_escape(want) && ends_with_plain_key(stored, want)) return true;
  const std::string_view name = "_key";
  std::string_view raw;
  if (!json_member_extents(stored, std::span<const std::string_view>(&name, 1), std::span<std::string_view>(&raw, 1),
                           false))
    return false;
  json::Value key;
  return !raw.empty() && json_member_value(raw, key) && key.is_string() && key.as_string() == want;
}

MemberKeyCheck::MemberKeyCheck(std::vector<Member> members, uint64_t file_length) : members_(std::move(members)) {
  const uint64_t blocks = (file_length + kPayloadBlock - 1) / kPayloadBlock;
  auto readable = [&](const Member& m) {
    return m.length > 0 && m.offset < file_length && m.length <= file_length - m.offset;
  };
  // The members starting in each block, and by how much the number of
  // payloads covering a block changes there. The unreadable members are
  // odd without a read and go in no piece.
  std::vector<size_t> place(blocks + 1, 0);
  std::vector<int64_t> cover(blocks + 1, 0);
  for (Member& m : members_) {
    m.odd = !readable(m);
    if (m.odd) continue;
    const uint64_t first = m.offset / kPayloadBlock;
    ++place[first];
    ++cover[first];
    --cover[(m.offset + m.length - 1) / kPayloadBlock + 1];
  }
  // The members laid out block by block, the unreadable ones first: the
  // writes go to one place per block, which the cache holds, and the
  // pieces then read their members in order.
  size_t at = 0;
  for (const Member& m : members_) at += m.odd;
  const size_t unreadable = at;
  for (uint64_t b = 0; b <= blocks; ++b) at += std::exchange(place[b], at);
  std::vector<Member> laid_out(members_.size());
  size_t next_unreadable = 0;
  for (const Member& m : members_) laid_out[m.odd ? next_unreadable++ : place[m.offset / kPayloadBlock]++] = m;
  members_ = std::move(laid_out);
  // Now block b's members are members_[place[b - 1], place[b]) (from
  // `unreadable` for block 0). The pieces: runs of covered blocks, cut
  // every kPieceBlocks.
  int64_t covering = 0;
  std::optional<Piece> open;
  uint64_t open_blocks = 0;
  auto close = [&] {
    if (open && open->first < open->last) {
      open->start = UINT64_MAX;
      open->end = 0;
      for (size_t k = open->first; k < open->last; ++k) {
        const Member& m = members_[k];
        open->start = std::min(open->start, m.offset);
        open->end = std::max(open->end, m.offset + m.length);
      }
      pieces_.push_back(*open);
    }
    open.reset();
  };
  for (uint64_t b = 0; b < blocks; ++b) {
    covering += cover[b];
    const size_t first = b == 0 ? unreadable : place[b - 1];
    if (covering == 0) {
      assert(first == place[b]);  // a member's first block is covered
      close();
      continue;
    }
    if (!open) {
      open = Piece{first, first, 0, 0};
      open_blocks = 0;
    }
    open->last = place[b];
    if (++open_blocks == kPieceBlocks) close();
  }
  close();
}

void MemberKeyCheck::check_piece(const PayloadStore& payloads, const Piece& piece, std::string& buffer) {
  const bool read = payloads.read_into(piece.start, piece.end - piece.start, buffer);
  // The keys lie in the slugs in node order, the payloads anywhere in the
  // piece: both are asked for a few members ahead.
  constexpr size_t kAhead = 8;
  for (size_t k = piece.first; k < piece.last; ++k) {
    if (k + kAhead < piece.last) {
      const Member& ahead = members_[k + kAhead];
      prefetch_read(ahead.key.data());
      if (read) prefetch_read(buffer.data() + (ahead.offset + ahead.length - 1 - piece.start));
    }
    Member& member = members_[k];
    member.odd = !read || !key_matches(payloads, std::string_view(buffer).substr(member.offset - piece.start,
                                                                                  member.length),
                                       member.offset, member.length, member.key);
  }
}

void MemberKeyCheck::run(const PayloadStore& payloads) {
  std::string buffer;
  for (const Piece& piece : pieces_) check_piece(payloads, piece, buffer);
}

}  // namespace quendal
