// Applying replayed log entries: each kind calls the apply step that its
// live write calls once its entry is logged, with what was logged. Nothing
// here logs or runs the after-write hook, and whatever an entry fails on
// (a text that does not parse, a refused put) is dropped: the entry does
// nothing more and replay goes on.
//
// A Put carries the stored text with its stamps, so the replay stamps it
// with its own `_updated_unix` and stores the same bytes again; documents
// are read with the live writes' depth bound, so every document a put
// stored comes back.
#include <cmath>
#include <type_traits>

#include "common/hash.h"
#include "common/json_reader.h"
#include "lib/database.h"

namespace quendal {
namespace {

bool all_finite(const std::vector<float>& data) {
  for (float f : data)
    if (!std::isfinite(f)) return false;
  return true;
}

}  // namespace

void Database::apply_wal_entry(OwnedWalEntry&& entry) {
  std::visit(
      [&](auto& e) {
        using K = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<K, BasicWalPut<WalOwned>>) {
          (void)apply_logged_put(e.slug, e.payload);
        } else if constexpr (std::is_same_v<K, BasicWalRemove<WalOwned>>) {
          remove(e.slug);
        } else if constexpr (std::is_same_v<K, BasicWalLink<WalOwned>>) {
          note_edge_ends(e.from, e.to);
          edges.insert_edge(seahash(e.from), seahash(e.to), seahash(e.edge_type), e.edge_type);
        } else if constexpr (std::is_same_v<K, BasicWalLinkMeta<WalOwned>>) {
          (void)apply_link_meta(e.from, e.to, e.edge_type, e.meta);
        } else if constexpr (std::is_same_v<K, BasicWalUnlink<WalOwned>>) {
          apply_unlink(e.from, e.to, e.edge_type);
        } else if constexpr (std::is_same_v<K, BasicWalUnlinkWhere<WalOwned>>) {
          apply_unlink_where(e.from, e.to, e.edge_type, e.props);
        } else if constexpr (std::is_same_v<K, BasicWalUpdateEdge<WalOwned>>) {
          apply_update_edge(e.from, e.to, e.edge_type, e.props, e.sets);
        } else if constexpr (std::is_same_v<K, BasicWalPutVector<WalOwned>>) {
          // Only a log written elsewhere can hold a non-finite component;
          // it is refused as a live put_vector refuses it.
          if (all_finite(e.data)) apply_put_vector(e.slug, e.field, std::move(e.data));
        } else if constexpr (std::is_same_v<K, BasicWalCreateTable<WalOwned>> ||
                             std::is_same_v<K, BasicWalCreateIndex<WalOwned>> ||
                             std::is_same_v<K, BasicWalDropTable<WalOwned>> ||
                             std::is_same_v<K, BasicWalDropIndex<WalOwned>> ||
                             std::is_same_v<K, BasicWalAlterTable<WalOwned>> ||
                             std::is_same_v<K, BasicWalUpdate<WalOwned>>) {
          apply_statement_entry(entry);
        } else {
          // TxnBegin, TxnEnd and Unknown: grouping and skipping belong to
          // the replay loop; passed here they change nothing.
          static_assert(std::is_same_v<K, BasicWalTxnBegin<WalOwned>> ||
                        std::is_same_v<K, BasicWalTxnEnd<WalOwned>> ||
                        std::is_same_v<K, BasicWalUnknown<WalOwned>>);
        }
      },
      entry);
}

bool Database::changes_indexed_state(const OwnedWalEntry& entry) {
  return std::visit(
      [](const auto& e) {
        using K = std::decay_t<decltype(e)>;
        // Edge changes and the markers leave every saved index file valid.
        return !(std::is_same_v<K, BasicWalLink<WalOwned>> ||
                 std::is_same_v<K, BasicWalLinkMeta<WalOwned>> ||
                 std::is_same_v<K, BasicWalUnlink<WalOwned>> ||
                 std::is_same_v<K, BasicWalUnlinkWhere<WalOwned>> ||
                 std::is_same_v<K, BasicWalUpdateEdge<WalOwned>> ||
                 std::is_same_v<K, BasicWalTxnBegin<WalOwned>> ||
                 std::is_same_v<K, BasicWalTxnEnd<WalOwned>> ||
                 std::is_same_v<K, BasicWalUnknown<WalOwned>>);
      },
      entry);
}

}  // namespace quendal
