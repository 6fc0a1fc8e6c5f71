// Reading field indexes. A field index maps the values of one top-level
// member of the nodes of one collection to the ids of the nodes that hold
// them, in IndexKey order (storage/index/index_key.h); within one key the ids stand
// in the order they were added. Readers (the query pipeline, the query
// runner, the graph matcher) find the index of a (collection, field) pair
// with StoreView::find_field_index and read it only through the accessors
// below, so that the in-memory index and the field-index file image that a
// paged open loads (field_index_file.h) are served alike. None of them
// reads a payload.
//
// The contract every index answer keeps. Wherever an index answers for a
// filter step over a collection, the ids it gives are exactly the members
// of the collection that the per-node test of that step (the pipeline's
// eval_step_predicate, which reads each payload) would keep, compared as
// sets. When that cannot be guaranteed, the step is not answered from the
// index and the scan runs. field_value_map (query/exec) keeps it thus:
//   - Only WhereEq, WhereNeq, WhereGt, WhereLt, WhereGte, WhereLte and
//     WhereBetween are answered, on a plain member name (not a "__FUNC__",
//     "__JP_TEXT__" or "__JP_OBJ__" expression, which the per-node test
//     evaluates instead of reading the member).
//   - WhereEq and WhereNeq with a null, array or object value are not
//     answered: the Null key mixes members holding null with members that
//     lack the field, and arrays and objects have no key.
//   - A range answers from Number keys only. A lower bound alone runs up
//     to Number(+inf) included, an upper bound alone from Number(-inf)
//     included, because the per-node test keeps only numbers in a range.
//   - -0.0 is stored and probed as +0.0, in keys and in bounds; a range
//     with a NaN bound is empty, since every NaN comparison is false.
//   - A number key from 2^53 up in magnitude may hold integers of several
//     values (number_key_is_shared, index_key.h). Where such a key is the
//     key of an equality's value or of a range's bound, its ids are each
//     tested by the per-node test; keys strictly inside a range need no
//     test, since rounding to the nearest double keeps the order.
//   - The walk over the steps stops at the first step that is not a plain
//     per-node filter (a graph step, a sort, a slice, a set operation, a
//     text or vector step, grouping...): a condition after it applies to a
//     different list than the collection's members.
// Every later reader (WHERE ... IN through an index, ORDER BY walks, the
// covered top-K, the field-index files) must decline in the same way
// whenever its answer could differ from the scan's; a walk in key order
// puts the ids of a shared key in the order of their stored values.
//
// The accessors themselves are plain: field_index_lookup and
// field_index_range compare in IndexKey order exactly as given (an open
// side is unbounded over every kind, and a caller wanting numbers only
// must bound both sides with numbers), except that both forms take a
// probe of -0.0 as +0.0, the key an index files it under.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "storage/index/index_key.h"

namespace quendal {

using NodeId = uint64_t;

class OrderedIndex;
struct FieldIndexFile;

// The index found for a (collection, field) pair: the in-memory ordered
// index, a field-index file image, or none. Borrowed: it is valid until
// the next write to the database.
class FieldIndexRef {
 public:
  enum class Form : uint8_t { None, InMemory, File };

  FieldIndexRef() = default;
  explicit FieldIndexRef(const OrderedIndex* in_memory) : in_memory_(in_memory) {}
  explicit FieldIndexRef(const FieldIndexFile* file) : file_(file) {}

  explicit operator bool() const { return in_memory_ != nullptr || file_ != nullptr; }
  Form form() const { return in_memory_ ? Form::InMemory : file_ ? Form::File : Form::None; }
  const OrderedIndex* in_memory() const { return in_memory_; }
  const FieldIndexFile* file() const { return file_; }

  // The number of ids the index holds (0 for none).
  size_t id_count() const;
  // The lowest key with ids above Null, and the highest key with ids; none
  // when there is no such key.
  std::optional<IndexKey> lowest_key_above_null() const;
  std::optional<IndexKey> highest_key() const;

 private:
  // At most one is set.
  const OrderedIndex* in_memory_ = nullptr;
  const FieldIndexFile* file_ = nullptr;
};

// One side of a range.
struct IndexBound {
  struct Unbounded {};
  struct Included { IndexKey key; };
  struct Excluded { IndexKey key; };
  std::variant<Unbounded, Included, Excluded> kind;
};

// One entry of an index: a key and its ids in stored order.
struct IndexEntry {
  IndexKey key;
  std::vector<NodeId> ids;
};

// The ids stored under exactly `key`; none when the key is not there (and
// for an empty FieldIndexRef).
std::optional<std::vector<NodeId>> field_index_lookup(FieldIndexRef index, const IndexKey& key);

// The ids of every key within the bounds, key by key in ascending order.
// A lower bound above the upper one, or equal bounds with one excluded,
// give the empty list.
std::vector<NodeId> field_index_range(FieldIndexRef index, const IndexBound& lower,
                                      const IndexBound& upper);

// The keys within the bounds (as field_index_range takes them) that hold
// ids, in ascending order, each with its number of ids; stops as soon as
// `visit` returns false. Reads no id.
using KeyCountVisit = std::function<bool(const IndexKey& key, size_t ids)>;
void field_index_key_counts(FieldIndexRef index, const IndexBound& lower, const IndexBound& upper,
                            const KeyCountVisit& visit);

// Every entry, in ascending key order or, when `descending`, in descending
// key order; the ids of an entry keep their stored order either way.
std::vector<IndexEntry> field_index_scan(FieldIndexRef index, bool descending);

// The visiting form of field_index_scan: calls `visit` for each id in the
// same order, and stops as soon as `visit` returns false.
void field_index_visit(FieldIndexRef index, bool descending,
                       const std::function<bool(NodeId)>& visit);

// The same walk a key at a time: calls `visit` with the ids of each key
// that holds any, in stored order (the span is valid for the call only),
// and whether the key is a shared number key (number_key_is_shared), whose
// ids may hold different numbers; stops as soon as `visit` returns false.
using KeyVisit = std::function<bool(std::span<const NodeId> ids, bool shared_number)>;
void field_index_visit_keys(FieldIndexRef index, bool descending, const KeyVisit& visit);

// The answer of field_value_map: the ids of the collection's
// members that pass the answered step (and the folded second step), and
// the positions of those steps within the list given, which the pipeline
// then skips.
struct IndexNarrowing {
  std::vector<NodeId> ids;
  size_t step = 0;
  std::optional<size_t> second_step;
};

// ---- The key a build files a member under (also the upkeep of put and
// remove, which must file and find a member under the same key).

// The key of a payload's member `field`: a payload that is not an object,
// or lacks the member, gives Null; an array or object member gives none.
std::optional<IndexKey> member_key(const json::Value& payload, std::string_view field);

// The key under which a build files member `field` of a stored payload
// text, read without parsing the whole text: Null when the member is
// missing, none for an array or object. The member walk decodes names and
// keeps the last of repeated ones, as the parser does, so on a valid text
// this is the build's key exactly. `known` is false when the text cannot
// be walked (it then tells nothing).
std::optional<IndexKey> key_in_text(std::string_view text, std::string_view field, bool& known);

}  // namespace quendal
