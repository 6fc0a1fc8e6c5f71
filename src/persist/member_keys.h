// The `_key` check of a full open: whether each loaded member's stored
// `_key` is the key its slug names ("collection/key"), so that a key
// lookup may go by slug alone. It reads the payload of every member, the
// largest file of a directory, so it is laid out to read payloads.bin once,
// in file order, in large reads, and it needs nothing of the Database but
// its payload store, so the open runs it beside the load of the edges:
//   (1) the members are counted into the 64 KiB blocks of payloads.bin
//       their payloads start in and laid out block by block (a counting
//       sort, no comparison sort);
//   (2) a piece is a run of at most kPieceBlocks blocks that members'
//       payloads touch, read in one read from its first member's payload
//       to its last byte of a member; a block no member touches is
//       neither read nor checked against its sum, as with one read per
//       member;
//   (3) the pieces are read in file order, so the damage the store keeps
//       (the first it finds) is the one at the lowest offset, as a read of
//       the members in file order finds.
// A piece whose read fails (a block that fails its sum, a payload past
// the end of the file) marks its members odd.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quendal {

class PayloadStore;
using NodeId = uint64_t;

// Whether the payload `stored` (read at offset, length; a binary record
// is read again as its JSON text) has `_key` equal to `want`. The `_key`
// a put stamps is found at the end of the text; any other form is looked
// for by a walk and parsed.
bool key_matches(const PayloadStore& payloads, std::string_view stored, uint64_t offset, uint32_t length,
                 std::string_view want);

// The length of payloads.bin behind a local file store, which bounds the
// payloads a check reads.
uint64_t payload_file_length(const PayloadStore& payloads);

class MemberKeyCheck {
 public:
  // One member to check: where its payload lies, the `_key` its slug
  // names, and who it is to the caller.
  struct Member {
    uint64_t offset;
    uint32_t length;
    uint32_t collection;
    NodeId id;
    std::string_view key;
    bool odd;  // the outcome
  };

  // Plans the check of `members`. `file_length` bounds the payloads: a
  // member whose payload is empty or reaches past it is odd without a
  // read.
  MemberKeyCheck(std::vector<Member> members, uint64_t file_length);

  // Reads every piece and marks each member. The store's reads must be
  // safe beside whatever else the caller runs meanwhile (those of a local
  // file store are).
  void run(const PayloadStore& payloads);

  // The members, each with its mark.
  std::span<const Member> members() const { return members_; }

 private:
  struct Piece {
    size_t first, last;  // members_[first, last)
    uint64_t start, end;  // the bytes read
  };
  void check_piece(const PayloadStore& payloads, const Piece& piece, std::string& buffer);

  std::vector<Member> members_;
  std::vector<Piece> pieces_;
};

}  // namespace quendal
