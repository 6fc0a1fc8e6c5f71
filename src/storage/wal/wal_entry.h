// The changes a database appends to its write-ahead log, one struct per
// kind. Each kind carries the caller's texts exactly as given (payload,
// attribute, schema, condition and assignment JSON unparsed), so that
// replaying a record repeats the same call.
//
// Every kind exists in two forms from one template: the view form
// (`WalEntry`), built by a write just to be encoded, whose members view the
// caller's texts so that logging copies nothing; and the owning form
// (`OwnedWalEntry`), which decoding produces, since replay holds the entries
// of a transaction group until its end.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quendal {

// The member types of the two forms.
struct WalViews {
  using Text = std::string_view;
  using Floats = std::span<const float>;
  using Texts = std::span<const std::string>;
};
struct WalOwned {
  using Text = std::string;
  using Floats = std::vector<float>;
  using Texts = std::vector<std::string>;
};

template <typename M>
struct BasicWalPut {
  typename M::Text slug;
  typename M::Text payload;
};

template <typename M>
struct BasicWalRemove {
  typename M::Text slug;
};

template <typename M>
struct BasicWalLink {
  typename M::Text from;
  typename M::Text to;
  typename M::Text edge_type;
};

template <typename M>
struct BasicWalLinkMeta {
  typename M::Text from;
  typename M::Text to;
  typename M::Text edge_type;
  typename M::Text meta;
};

template <typename M>
struct BasicWalUnlink {
  typename M::Text from;
  typename M::Text to;
  typename M::Text edge_type;
};

template <typename M>
struct BasicWalUnlinkWhere {
  typename M::Text from;
  typename M::Text to;
  typename M::Text edge_type;
  typename M::Text props;
};

template <typename M>
struct BasicWalUpdateEdge {
  typename M::Text from;
  typename M::Text to;
  typename M::Text edge_type;
  typename M::Text props;
  typename M::Text sets;
};

// A collection's schema, as the schema's own JSON text.
template <typename M>
struct BasicWalCreateTable {
  typename M::Text collection;
  typename M::Text schema_json;
};

template <typename M>
struct BasicWalPutVector {
  typename M::Text slug;
  typename M::Text field;
  typename M::Floats data;
};

// `method` is the lower-case index method name ("btree", "hash", ...).
template <typename M>
struct BasicWalCreateIndex {
  typename M::Text collection;
  typename M::Text method;
  typename M::Texts fields;
};

template <typename M>
struct BasicWalDropTable {
  typename M::Text collection;
};

template <typename M>
struct BasicWalDropIndex {
  typename M::Text collection;
  typename M::Text method;
  typename M::Text field;
};

// A schema change, as the operation's own JSON text.
template <typename M>
struct BasicWalAlterTable {
  typename M::Text collection;
  typename M::Text op_json;
};

// An UPDATE logged whole: its WHERE plan (a JSON array of steps), its
// assignments (a JSON array of [name, value] pairs) and its time.
template <typename M>
struct BasicWalUpdate {
  typename M::Text steps_json;
  typename M::Text updates_json;
  int64_t now_ms = 0;
};

template <typename M>
struct BasicWalTxnBegin {};

template <typename M>
struct BasicWalTxnEnd {};

// A kind this version does not know; only reading makes one.
template <typename M>
struct BasicWalUnknown {};

template <typename M>
using BasicWalEntry =
    std::variant<BasicWalPut<M>, BasicWalRemove<M>, BasicWalLink<M>, BasicWalLinkMeta<M>,
                 BasicWalUnlink<M>, BasicWalUnlinkWhere<M>, BasicWalUpdateEdge<M>,
                 BasicWalCreateTable<M>, BasicWalPutVector<M>, BasicWalCreateIndex<M>,
                 BasicWalDropTable<M>, BasicWalDropIndex<M>, BasicWalAlterTable<M>,
                 BasicWalUpdate<M>, BasicWalTxnBegin<M>, BasicWalTxnEnd<M>, BasicWalUnknown<M>>;

using WalPut = BasicWalPut<WalViews>;
using WalRemove = BasicWalRemove<WalViews>;
using WalLink = BasicWalLink<WalViews>;
using WalLinkMeta = BasicWalLinkMeta<WalViews>;
using WalUnlink = BasicWalUnlink<WalViews>;
using WalUnlinkWhere = BasicWalUnlinkWhere<WalViews>;
using WalUpdateEdge = BasicWalUpdateEdge<WalViews>;
using WalCreateTable = BasicWalCreateTable<WalViews>;
using WalPutVector = BasicWalPutVector<WalViews>;
using WalCreateIndex = BasicWalCreateIndex<WalViews>;
using WalDropTable = BasicWalDropTable<WalViews>;
using WalDropIndex = BasicWalDropIndex<WalViews>;
using WalAlterTable = BasicWalAlterTable<WalViews>;
using WalUpdate = BasicWalUpdate<WalViews>;
using WalTxnBegin = BasicWalTxnBegin<WalViews>;
using WalTxnEnd = BasicWalTxnEnd<WalViews>;
using WalUnknown = BasicWalUnknown<WalViews>;
using WalEntry = BasicWalEntry<WalViews>;

using OwnedWalEntry = BasicWalEntry<WalOwned>;

// The position of kind K in its variant: the kind's number in both forms.
template <typename K, typename Entry>
constexpr size_t wal_kind_index() {
  return []<size_t... I>(std::index_sequence<I...>) {
    size_t found = 0;
    ((std::is_same_v<K, std::variant_alternative_t<I, Entry>> ? (found = I) : 0), ...);
    return found;
  }(std::make_index_sequence<std::variant_size_v<Entry>>());
}

// The view form of an owned entry, valid while `owned` lives unchanged.
WalEntry view_of(const OwnedWalEntry& owned);

}  // namespace quendal
