// Aggregates and group rows from field indexes.
#include "query/rows/index_aggregates.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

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

// The collection whose members are the plan's whole output: a plan that
// starts at a Collection source and then only filters, sorts and shapes
// rows. None for any other plan (a node source, a graph hop, a set
// operation, a second source), whose ids an index may not know.
std::optional<uint64_t> members_only_collection(const std::vector<Step>& plan) {
  if (plan.empty()) return std::nullopt;
  auto* c = std::get_if<Step::Collection>(&plan.front().kind);
  if (!c) return std::nullopt;
  for (size_t i = 1; i < plan.size(); ++i) {
    size_t k = plan[i].index();
    bool filter = (k >= step_index<Step::WhereEq> && k <= step_index<Step::Like>) ||
                  (k >= step_index<Step::WhereIsNull> && k <= step_index<Step::WhereOr>);
    bool shaping = is_skipped_by_interpreter(plan[i]) || k == step_index<Step::Sort> ||
                   k == step_index<Step::SortByExpr>;
    if (!filter && !shaping) return std::nullopt;
  }
  return c->collection_hash;
}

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

struct IndexedAgg {
  AggSpec call;
  FieldIndexRef index;  // empty for a count of rows
};

// The aggregate items as index-answerable calls, or none.
std::optional<std::vector<IndexedAgg>> indexed_aggs(const StoreView& db, uint64_t collection,
                                                    const std::vector<std::string>& items,
                                                    std::string_view group_field) {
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
      if (needs_every_member(probe) && !holds_every_member(db, collection, agg.index)) return std::nullopt;
    }
    out.push_back(std::move(agg));
  }
  return out;
}

// The key of each indexed node under every aggregated field, read once
// per field.
using KeysByField = std::unordered_map<std::string_view, std::unordered_map<uint64_t, IndexKey>>;

KeysByField keys_of_fields(const std::vector<IndexedAgg>& aggs) {
  KeysByField out;
  for (const IndexedAgg& agg : aggs) {
    if (!agg.index || out.count(agg.call.field)) continue;
    auto& keys = out[agg.call.field];
    for (const IndexEntry& entry : field_index_scan(agg.index, false))
      for (uint64_t id : entry.ids) keys.emplace(id, entry.key);
  }
  return out;
}

// Feeds the keys of the ids in their order, which is the order in which
// the general way reads the payloads, so that sums round alike.
void feed_keys(AggAccumulator& acc, const std::unordered_map<uint64_t, IndexKey>& keys,
               std::span<const uint64_t> ids) {
  for (uint64_t id : ids)
    if (auto it = keys.find(id); it != keys.end()) feed_key(acc, it->second);
}

}  // namespace

std::optional<HitRecords> index_aggregate_row(const StoreView& db, std::span<const uint64_t> ids,
                                              const std::vector<Step>& plan, const RowSteps& steps) {
  std::optional<uint64_t> collection = members_only_collection(plan);
  if (!collection || !steps.having.empty()) return std::nullopt;
  auto aggs = indexed_aggs(db, *collection, *steps.items, {});
  if (!aggs) return std::nullopt;
  bool counts_only = true;
  for (const IndexedAgg& agg : *aggs) counts_only = counts_only && !agg.index;
  // A count of rows alone is the general way's own shortcut.
  if (counts_only) return std::nullopt;

  KeysByField keys_by_field = keys_of_fields(*aggs);
  json::Object row;
  for (const IndexedAgg& agg : *aggs) {
    AggAccumulator acc = agg_init(agg.call.function, agg.call.field);
    if (!agg.index) acc.row_count = ids.size();
    else feed_keys(acc, keys_by_field[agg.call.field], ids);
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
  auto aggs = indexed_aggs(db, *collection, *steps.items, g);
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

  // Groups in the order their first node comes in the member list, as the
  // general way meets them; an entry keeps its ids in member order.
  std::vector<NodeId> firsts;
  firsts.reserve(groups.size());
  for (const IndexEntry& entry : groups) firsts.push_back(entry.ids.empty() ? 0 : entry.ids.front());
  std::vector<uint64_t> ranks = db.member_ranks(firsts);
  std::vector<std::pair<uint64_t, const IndexEntry*>> ordered;
  ordered.reserve(groups.size());
  for (size_t i = 0; i < groups.size(); ++i)
    if (!groups[i].ids.empty() && ranks[i] != UINT64_MAX) ordered.emplace_back(ranks[i], &groups[i]);
  std::sort(ordered.begin(), ordered.end(),
            [](const auto& x, const auto& y) { return x.first < y.first; });

  std::string scratch;
  const std::string_view names[] = {g};
  HitRecords rows;
  rows.reserve(ordered.size());
  for (const auto& [pos, entry_ptr] : ordered) {
    const IndexEntry& entry = *entry_ptr;
    // The group column as the group's first node stores it.
    json::Object first = node_field_values(db, entry.ids.front(), names, scratch);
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
      if (!agg.index) acc.row_count = entry.ids.size();
      else feed_keys(acc, keys_by_field[agg.call.field], entry.ids);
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
