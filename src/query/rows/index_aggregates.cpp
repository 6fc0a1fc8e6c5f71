// Aggregates and group rows from field indexes.
#include "query/rows/index_aggregates.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "common/id_map.h"
#include "storage/store_view.h"
#include "storage/collections.h"
#include "storage/index/field_index.h"
#include "storage/payload_fields.h"
#include "query/rows/aggregates.h"
#include "query/exec/index_paths.h"
#include "query/exec/robust_sort.h"
#include "query/exec/select_item_eval.h"
#include "query/plan/select_item_text.h"
#include "query/exec/sort_keys.h"

namespace quendal::query {

namespace {

// Whether the index holds every member of its collection.
bool holds_every_member(const StoreView& db, uint64_t collection, FieldIndexRef index) {
  uint64_t members = db.member_count(db.collections().find(collection));
  return index && index.id_count() == members;
}

bool needs_every_member(const AggAccumulator& acc) {
  return acc.function == "COUNT" || acc.function == "MIN" || acc.function == "MAX";
}

// Feeds the value an index key stands for, as agg_feed would feed the
// member; null keys (null or no member) feed nothing.
void feed_key(AggAccumulator& acc, const IndexKey& key) {
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, IndexKey::Null>) {
          return;
        } else {
          ++acc.present_count;
          if constexpr (std::is_same_v<K, IndexKey::Number>) agg_feed_number(acc, k.value);
          if constexpr (std::is_same_v<K, IndexKey::Str>) agg_feed_text(acc, k.value);
        }
      },
      key.kind);
}

// The accumulator's value, or none when the index cannot stand for the
// payloads: a MIN or MAX of zero may be a stored -0.0.
std::optional<json::Value> finish_from_index(const AggAccumulator& acc) {
  json::Value v = agg_finish(acc);
  if ((acc.function == "MIN" || acc.function == "MAX") && v.is_float() && v.as_f64() == 0.0)
    return std::nullopt;
  return v;
}

// What an aggregate row reads of each aggregated field's index: every
// key, or, when the plan's only filters are ranges on one field, the
// Number keys of that range, which are the keys of exactly the rows the
// range keeps.
struct KeySpan {
  std::string field;  // the ranged field; empty for every key
  IndexBound lower{IndexBound::Unbounded{}};
  IndexBound upper{IndexBound::Unbounded{}};
};

// One end of a range.
struct RangeEnd {
  double value = 0.0;
  bool included = false;
};

// Narrows the span's range on `field` by one bound; false when the bound
// is on another field, or is a value whose key would not part the rows
// as the per-node test does (no number, a NaN, or a shared key).
bool narrow(KeySpan& span, const std::string& field, const json::Value& value, bool included,
            std::optional<RangeEnd>& end, bool lower) {
  if (!span.field.empty() && span.field != field) return false;
  if (!value.is_number()) return false;
  const double v = *value.as_f64();
  if (std::isnan(v) || number_key_is_shared(v)) return false;
  span.field = field;
  const RangeEnd next{v, included};
  const bool tighter = !end || (lower ? v > end->value : v < end->value) || (v == end->value && !included);
  if (tighter) end = next;
  return true;
}

// A range end as an index bound; an open end stops at the infinity of its
// side, so that only Number keys are in the range, as only numbers pass
// the per-node test.
IndexBound bound_of(const std::optional<RangeEnd>& end, double open_end) {
  if (!end) return IndexBound{IndexBound::Included{IndexKey::number(open_end)}};
  if (end->included) return IndexBound{IndexBound::Included{IndexKey::number(end->value)}};
  return IndexBound{IndexBound::Excluded{IndexKey::number(end->value)}};
}

// The span of a plan whose source is a Collection; none when a step
// other than a range on one field changes which members reach the
// aggregate.
std::optional<KeySpan> key_span_of(const std::vector<Step>& plan) {
  KeySpan span;
  std::optional<RangeEnd> low, high;
  for (size_t i = 1; i < plan.size(); ++i) {
    const Step& step = plan[i];
    bool kept = true;
    switch (kind_id(step)) {
      case StepKind::WhereGt: {
        const auto& x = std::get<Step::WhereGt>(step.kind);
        kept = narrow(span, x.field, x.value, false, low, true);
        break;
      }
      case StepKind::WhereGte: {
        const auto& x = std::get<Step::WhereGte>(step.kind);
        kept = narrow(span, x.field, x.value, true, low, true);
        break;
      }
      case StepKind::WhereLt: {
        const auto& x = std::get<Step::WhereLt>(step.kind);
        kept = narrow(span, x.field, x.value, false, high, false);
        break;
      }
      case StepKind::WhereLte: {
        const auto& x = std::get<Step::WhereLte>(step.kind);
        kept = narrow(span, x.field, x.value, true, high, false);
        break;
      }
      case StepKind::WhereBetween: {
        const auto& x = std::get<Step::WhereBetween>(step.kind);
        kept = narrow(span, x.field, x.low, true, low, true) && narrow(span, x.field, x.high, true, high, false);
        break;
      }
      // Steps that order or shape the rows keep every member.
      case StepKind::Sort: case StepKind::Distinct: case StepKind::Select:
        break;
      case StepKind::One: case StepKind::Many: case StepKind::Collection: case StepKind::All:
      case StepKind::Forward: case StepKind::Backward: case StepKind::Hops: case StepKind::HopsTyped:
      case StepKind::Leaves: case StepKind::Roots: case StepKind::WhereEq: case StepKind::WhereNeq:
      case StepKind::WhereIn: case StepKind::ArrayContains: case StepKind::Like:
      case StepKind::StDWithin: case StepKind::StContainsPoint: case StepKind::StWithin:
      case StepKind::StContains: case StepKind::StIntersects: case StepKind::StDistance:
      case StepKind::StLength: case StepKind::StPerimeter: case StepKind::StArea:
      case StepKind::VectorNear: case StepKind::SearchFilter: case StepKind::Bm25Filter:
      case StepKind::ScoreProject: case StepKind::WhereIsNull: case StepKind::WhereNot:
      case StepKind::WhereOr: case StepKind::Intersect: case StepKind::Union: case StepKind::Subtract:
      case StepKind::GroupBy: case StepKind::Having: case StepKind::SortByVector:
      case StepKind::SortByExpr: case StepKind::Skip: case StepKind::Take:
        kept = false;
        break;
    }
    if (!kept) return std::nullopt;
  }
  if (!span.field.empty()) {
    span.lower = bound_of(low, -std::numeric_limits<double>::infinity());
    span.upper = bound_of(high, std::numeric_limits<double>::infinity());
  }
  return span;
}

// The keys of a span folded into one accumulator, a key of n ids as n
// members holding its value. A sum of doubles depends on the order of its
// terms, and the index holds them in key order, not in the pipeline's; so
// a SUM or AVG is answered only when every order gives the same sum:
// every value an integer and the sum of their magnitudes below 2^53, so
// that every partial sum, in any order, is an integer held exactly. A
// NaN makes MIN and MAX depend on the order too (every comparison with it
// is false), so they decline where one is met.
struct KeyFold {
  AggAccumulator acc;
  uint64_t number_ids = 0;
  double magnitude = 0.0;
  bool exact = true;
  bool nan = false;

  // Whether the fold gives what the rows would give, in any order.
  bool answers(const AggAccumulator& call) const {
    if (call.function == "SUM" || call.function == "AVG") return exact;
    if (call.function == "MIN" || call.function == "MAX") return !nan;
    return true;
  }

  void add(const IndexKey& key, uint64_t n) {
    std::visit(
        [&](const auto& k) {
          using K = std::decay_t<decltype(k)>;
          if constexpr (std::is_same_v<K, IndexKey::Null>) {
            return;  // null or no member: feeds nothing
          } else if constexpr (std::is_same_v<K, IndexKey::Bool>) {
            acc.present_count += n;
          } else if constexpr (std::is_same_v<K, IndexKey::Number>) {
            acc.present_count += n;
            add_numbers(k.value, n);
          } else {
            acc.present_count += n;
            agg_feed_text(acc, k.value);
          }
        },
        key.kind);
  }

  void add_numbers(double v, uint64_t n) {
    number_ids += n;
    agg_feed_number(acc, v);  // the first of the n, and the extremes
    acc.numeric_count += n - 1;
    acc.total += v * static_cast<double>(n - 1);
    // Each step is exact while the running magnitude stays below 2^53:
    // a result at or past it is rounded to 2^53 or more, never below.
    magnitude += std::fabs(v) * static_cast<double>(n);
    exact = exact && std::trunc(v) == v && magnitude < 0x1p53;
    nan = nan || std::isnan(v);
  }

  // The fold as the accumulator of `call`.
  AggAccumulator as_call(const AggSpec& call) const {
    AggAccumulator out = acc;
    AggAccumulator named = agg_init(call.function, call.field);
    out.function = std::move(named.function);
    out.field = std::move(named.field);
    return out;
  }
};

KeyFold fold_keys(FieldIndexRef index, const KeySpan& span) {
  KeyFold fold;
  field_index_key_counts(index, span.lower, span.upper, [&](const IndexKey& key, size_t n) {
    fold.add(key, n);
    return true;
  });
  return fold;
}

struct IndexedAgg {
  AggSpec call;
  FieldIndexRef index;  // empty for a count of rows
};

// The aggregate items as index-answerable calls, or none.
// `ranged`: the rows are those of a range on the field, all in its index.
std::optional<std::vector<IndexedAgg>> indexed_aggs(const StoreView& db, uint64_t collection,
                                                    const std::vector<std::string>& items,
                                                    std::string_view group_field, bool ranged) {
  std::vector<IndexedAgg> out;
  for (const std::string& item : items) {
    std::optional<AggSpec> call = agg_spec_of(item);
    if (!call) {
      if (!group_field.empty() && strip_aliases(item) == group_field) continue;
      return std::nullopt;
    }
    AggAccumulator probe = agg_init(call->function, call->field);
    if (probe.distinct_texts) return std::nullopt;
    IndexedAgg agg{std::move(*call), FieldIndexRef()};
    if (!is_count_of_rows(probe)) {
      agg.index = db.find_field_index(collection, agg.call.field);
      if (!agg.index) return std::nullopt;
      if (!ranged && needs_every_member(probe) && !holds_every_member(db, collection, agg.index))
        return std::nullopt;
    }
    out.push_back(std::move(agg));
  }
  return out;
}

// The key of each indexed node of one field: the field's keys in order,
// and for each id the position of its key among them. One flat table of
// ids, so that a collection-sized index costs no allocation per node.
struct FieldKeys {
  std::vector<IndexKey> keys;
  IdMap<uint32_t> key_of;
};

FieldKeys keys_of_field(FieldIndexRef index) {
  FieldKeys out;
  const IndexBound open{IndexBound::Unbounded{}};
  field_index_key_counts(index, open, open, [&](const IndexKey& key, size_t) {
    out.keys.push_back(key);
    return true;
  });
  // The same walk a key at a time meets the same keys in the same order.
  out.key_of.reserve(index.id_count());
  uint32_t at = 0;
  field_index_visit_keys(index, false, [&](std::span<const NodeId> ids, bool) {
    assert(at < out.keys.size());
    for (NodeId id : ids) out.key_of[id] = at;
    ++at;
    return true;
  });
  return out;
}

// The keys of every aggregated field, each read once.
using KeysByField = std::unordered_map<std::string_view, FieldKeys>;

KeysByField keys_of_fields(const std::vector<IndexedAgg>& aggs) {
  KeysByField out;
  for (const IndexedAgg& agg : aggs)
    if (agg.index && !out.count(agg.call.field)) out.emplace(agg.call.field, keys_of_field(agg.index));
  return out;
}

// Feeds the keys of the ids in their order, which is the order in which
// the general way reads the payloads, so that sums round alike.
void feed_keys(AggAccumulator& acc, const FieldKeys& keys, std::span<const uint64_t> ids) {
  for (uint64_t id : ids)
    if (const uint32_t* at = keys.key_of.find(id)) feed_key(acc, keys.keys[*at]);
}

// The ids of one group in member order, the order in which the general
// way reads them, and the member rank of the first.
struct MemberGroup {
  uint64_t first_rank = 0;
  std::vector<NodeId> ids;
};

// The groups of the index entries, each with its ids in member order, in
// the order of their first members. An index files the ids of a key in
// the order they came, which need not be member order after a reopen,
// whose member list comes from the files; so the ids are ranked, and
// sorted where they are not in order already. Ids that are no members
// are left out.
std::vector<MemberGroup> groups_in_member_order(const StoreView& db, const std::vector<IndexEntry>& entries) {
  std::vector<NodeId> all;
  for (const IndexEntry& entry : entries) all.insert(all.end(), entry.ids.begin(), entry.ids.end());
  const std::vector<uint64_t> ranks = db.member_ranks(all);
  std::vector<MemberGroup> out;
  std::vector<std::pair<uint64_t, NodeId>> ranked;
  size_t at = 0;
  for (const IndexEntry& entry : entries) {
    ranked.clear();
    for (NodeId id : entry.ids) {
      if (ranks[at] != UINT64_MAX) ranked.emplace_back(ranks[at], id);
      ++at;
    }
    if (ranked.empty()) continue;
    if (!std::is_sorted(ranked.begin(), ranked.end())) std::sort(ranked.begin(), ranked.end());
    MemberGroup& group = out.emplace_back();
    group.first_rank = ranked.front().first;
    group.ids.reserve(ranked.size());
    for (const auto& [rank, id] : ranked) group.ids.push_back(id);
  }
  std::sort(out.begin(), out.end(),
            [](const MemberGroup& x, const MemberGroup& y) { return x.first_rank < y.first_rank; });
  return out;
}

}  // namespace

std::optional<HitRecords> index_aggregate_row(const StoreView& db, std::span<const uint64_t> ids,
                                              const std::vector<Step>& plan, const RowSteps& steps) {
  if (plan.empty() || !steps.having.empty()) return std::nullopt;
  const auto* source = std::get_if<Step::Collection>(&plan.front().kind);
  if (!source) return std::nullopt;
  std::optional<KeySpan> span = key_span_of(plan);
  if (!span) return std::nullopt;
  const uint64_t collection = source->collection_hash;
  auto aggs = indexed_aggs(db, collection, *steps.items, {}, !span->field.empty());
  if (!aggs) return std::nullopt;
  bool counts_only = true;
  for (const IndexedAgg& agg : *aggs) counts_only = counts_only && !agg.index;
  // A count of rows alone is the general way's own shortcut.
  if (counts_only) return std::nullopt;

  // Each aggregated field folded once; the fold must cover the very rows
  // the pipeline kept, which the count of its ids confirms.
  std::unordered_map<std::string_view, KeyFold> folds;
  for (const IndexedAgg& agg : *aggs) {
    if (!agg.index || folds.count(agg.call.field)) continue;
    if (!span->field.empty() && agg.call.field != span->field) return std::nullopt;
    KeyFold fold = fold_keys(agg.index, *span);
    uint64_t rows = span->field.empty() ? db.member_count(db.collections().find(collection)) : fold.number_ids;
    if (rows != ids.size()) return std::nullopt;
    folds.emplace(agg.call.field, std::move(fold));
  }
  json::Object row;
  for (const IndexedAgg& agg : *aggs) {
    AggAccumulator acc = agg_init(agg.call.function, agg.call.field);
    if (!agg.index) {
      acc.row_count = ids.size();
    } else {
      const KeyFold& fold = folds.at(agg.call.field);
      if (!fold.answers(acc)) return std::nullopt;
      acc = fold.as_call(agg.call);
    }
    std::optional<json::Value> value = finish_from_index(acc);
    if (!value) return std::nullopt;
    put_column(row, agg.call.output_name, std::move(*value));
  }
  HitRecords rows;
  rows.push_back(HitRecord{std::string(), json::Value(std::move(row)), 0});
  return rows;
}

std::optional<HitRecords> index_group_rows(const StoreView& db, const std::vector<Step>& plan,
                                           const RowSteps& steps) {
  if (steps.group_by->fields.size() != 1 || !steps.items || steps.items->empty() || !steps.having.empty())
    return std::nullopt;
  const std::string& g = steps.group_by->fields[0];
  std::optional<uint64_t> collection;
  for (const Step& s : plan) {
    if (auto* c = std::get_if<Step::Collection>(&s.kind)) {
      if (collection) return std::nullopt;
      collection = c->collection_hash;
      continue;
    }
    bool allowed = std::holds_alternative<Step::GroupBy>(s.kind) || std::holds_alternative<Step::Distinct>(s.kind) ||
                   std::holds_alternative<Step::Sort>(s.kind) || std::holds_alternative<Step::Select>(s.kind);
    if (!allowed) return std::nullopt;
  }
  if (!collection) return std::nullopt;
  auto aggs = indexed_aggs(db, *collection, *steps.items, g, false);
  if (!aggs || aggs->empty()) return std::nullopt;
  FieldIndexRef group_index = db.find_field_index(*collection, g);
  if (!group_index || !holds_every_member(db, *collection, group_index)) return std::nullopt;
  // A Null group holding both null and missing values shows the value of
  // its first node; under ORDER BY the general path sorts the nodes before
  // grouping, so which node comes first depends on that sort. Leave such a
  // group to the general path.
  if (steps.sort) {
    NullKeyRun nulls = null_key_run(db, group_index, g);
    if (nulls.nulls != 0 && nulls.nulls != nulls.ids) return std::nullopt;
  }
  std::vector<IndexEntry> groups = field_index_scan(group_index, false);
  for (const IndexEntry& entry : groups)
    if (std::holds_alternative<IndexKey::Number>(entry.key.kind)) return std::nullopt;

  KeysByField keys_by_field = keys_of_fields(*aggs);

  std::vector<MemberGroup> ordered = groups_in_member_order(db, groups);
  std::string scratch;
  const std::string_view names[] = {g};
  HitRecords rows;
  rows.reserve(ordered.size());
  for (const MemberGroup& group : ordered) {
    // The group column as the group's first node stores it.
    json::Object first = node_field_values(db, group.ids.front(), names, scratch);
    const json::Value* group_value = first.empty() ? nullptr : &first.begin()->second;
    json::Object row;
    size_t next_agg = 0;
    for (const std::string& item : *steps.items) {
      if (!agg_item_text(item)) {
        if (group_value) put_column(row, projection_output_name(item), *group_value);
        continue;
      }
      const IndexedAgg& agg = (*aggs)[next_agg++];
      AggAccumulator acc = agg_init(agg.call.function, agg.call.field);
      if (!agg.index) acc.row_count = group.ids.size();
      else feed_keys(acc, keys_by_field.at(agg.call.field), group.ids);
      std::optional<json::Value> value = finish_from_index(acc);
      if (!value) return std::nullopt;
      put_column(row, agg.call.output_name, std::move(*value));
    }
    rows.push_back(HitRecord{std::string(), json::Value(std::move(row)), 0});
  }
  if (steps.sort && rows.size() > 1) {
    const auto& sort_keys = steps.sort->keys;
    robust_stable_sort(rows, [&](const HitRecord& a, const HitRecord& b) {
      return compare_by_sort_keys(sort_keys, &*a.payload, &*b.payload);
    });
  }
  return rows;
}

}  // namespace quendal::query
