// Index shortcuts of the pipeline. The numeric ranges and exact probes all
// go through field_value_map (field_value_map.h), which already answers a
// filter step exactly as the per-node test does (numbers only, -0.0 as
// 0.0, NaN bounds empty, null values declined); the shortcuts here decide when an
// index may stand in for a scan at all, and in which order its ids come.
#include "query/exec/index_paths.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "common/number_order.h"
#include "storage/store_view.h"
#include "storage/collections.h"
#include "storage/index/field_index.h"
#include "storage/payload_fields.h"
#include "query/exec/field_value_map.h"
#include "query/exec/score_top_k.h"
#include "query/exec/sort_keys.h"
#include "query/exec/spatial_knn.h"
#include "query/exec/spatial_steps.h"
#include "query/exec/step_predicate.h"
#include "query/exec/text_filters.h"

namespace quendal::query {
namespace {

// How many members the collection has.
size_t member_count(const StoreView& db, uint64_t collection_hash) {
  return db.member_count(db.collections().find(collection_hash));
}

}  // namespace

NullKeyRun null_key_run(const StoreView& db, FieldIndexRef index, std::string_view field) {
  NullKeyRun run;
  std::optional<std::vector<NodeId>> ids = field_index_lookup(index, IndexKey{IndexKey::Null{}});
  if (!ids) return run;
  run.ids = ids->size();
  const std::string_view names[] = {field};
  std::string scratch;
  for (NodeId id : *ids)
    if (!node_field_values(db, id, names, scratch).empty()) ++run.nulls;
  return run;
}

namespace {

bool is_number(const std::optional<IndexKey>& key) {
  return key && std::holds_alternative<IndexKey::Number>(key->kind);
}

bool is_nan_number(const std::optional<IndexKey>& key) {
  return is_number(key) && std::isnan(std::get<IndexKey::Number>(key->kind).value);
}

// Whether the index holds a NaN key. Under the keys' total order every
// negative NaN lies between the booleans and -inf, every positive NaN
// between +inf and the texts: when the lowest and the highest key above
// Null are numbers, a NaN can only be one of them; otherwise both places
// are probed.
bool holds_nan(FieldIndexRef index) {
  std::optional<IndexKey> low = index.lowest_key_above_null(), high = index.highest_key();
  if (!low) return false;
  if (is_number(low) && is_number(high)) return is_nan_number(low) || is_nan_number(high);
  constexpr double inf = std::numeric_limits<double>::infinity();
  auto between = [&](IndexKey from, IndexKey to) {
    return !field_index_range(index, IndexBound{IndexBound::Excluded{std::move(from)}},
                              IndexBound{IndexBound::Excluded{std::move(to)}})
                .empty();
  };
  return between(IndexKey{IndexKey::Bool{true}}, IndexKey::number(-inf)) ||
         between(IndexKey::number(inf), IndexKey{IndexKey::Str{}});
}

// Whether walking the index gives exactly the order of the sort step over
// the same ids. The index orders its keys as the sort orders values, kind
// by kind (null, false, true, numbers, texts; arrays and objects, which
// come last, have no key), and the walk puts the ids of one key in member
// order, the sort's order of ties. They differ in two places: the Null key
// files both members holding null and members lacking the field, which the
// sort puts apart (absent first), and the index orders NaN keys by their
// bits where the sort ties every NaN after the numbers. So the index agrees
// when its Null key holds only nulls or only members without the field,
// and it has no NaN key.
bool orders_like_the_sort(const StoreView& db, FieldIndexRef index, std::string_view field) {
  if (holds_nan(index)) return false;
  NullKeyRun run = null_key_run(db, index, field);
  return run.nulls == 0 || run.nulls == run.ids;
}

// The index of (collection, field) when its walk may stand in for a sort
// of the collection's members: it must hold every member (a member whose
// value is an array or an object, or whose payload cannot be read, is
// missing from the index) and order them as the sort does.
FieldIndexRef complete_index(const StoreView& db, uint64_t collection_hash, std::string_view field) {
  FieldIndexRef index = db.find_field_index(collection_hash, field);
  if (!index) return FieldIndexRef();
  if (index.id_count() != member_count(db, collection_hash)) return FieldIndexRef();
  if (!orders_like_the_sort(db, index, field)) return FieldIndexRef();
  return index;
}

// Index ids put into the collection's member order, the order a scan of
// the members keeps.
void into_member_order(const StoreView& db, std::vector<uint64_t>& ids) {
  std::vector<std::pair<uint64_t, uint64_t>> keyed;
  keyed.reserve(ids.size());
  std::vector<uint64_t> ranks = db.member_ranks(ids);
  for (size_t i = 0; i < ids.size(); ++i)
    if (ranks[i] != UINT64_MAX) keyed.emplace_back(ranks[i], ids[i]);
  std::sort(keyed.begin(), keyed.end());
  ids.clear();
  for (const auto& [pos, id] : keyed) ids.push_back(id);
}

bool is_passed_over(const Step& s) {
  return std::holds_alternative<Step::ScoreProject>(s.kind) || std::holds_alternative<Step::Distinct>(s.kind) ||
         std::holds_alternative<Step::Select>(s.kind);
}

// Ids of one shared number key (number_key_is_shared), already in member
// order, put in the order of their stored values of `field`, stably: the
// key of 2^62 holds 2^62 + 1 too.
void into_value_order(const StoreView& db, std::string_view field, bool ascending, std::vector<uint64_t>& ids) {
  std::vector<std::pair<std::optional<json::Value>, uint64_t>> valued;
  valued.reserve(ids.size());
  std::string scratch;
  const std::string_view names[] = {field};
  for (uint64_t id : ids) {
    json::Object members = node_field_values(db, id, names, scratch);
    std::optional<json::Value> v;
    if (!members.empty()) v = std::move(members.begin()->second);
    valued.emplace_back(std::move(v), id);
  }
  robust_stable_sort(valued, [ascending](const auto& a, const auto& b) {
    Ordering o = compare_sort_keys(a.first, b.first);
    return ascending ? o : reverse(o);
  });
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = valued[i].second;
}

// The ids of the index of `field` walked in key order that `keep` accepts,
// at most `limit` of them. The ids of one key come in member order, where
// the stable sort leaves ties in either direction: the index keeps them in
// the order they were filed, which a checkpoint's renumbering of the
// members does not follow. Those of a shared number key are then put in
// the order of their values.
std::vector<uint64_t> walk(const StoreView& db, FieldIndexRef index, std::string_view field, bool ascending,
                           uint64_t limit, const std::function<bool(uint64_t)>& keep, size_t reserve) {
  std::vector<uint64_t> out;
  if (limit == 0) return out;
  out.reserve(reserve);
  std::vector<uint64_t> tied;
  auto take_key = [&](std::span<const NodeId> ids, bool shared_number) {
    if (ids.size() == 1) {
      if (keep(ids[0])) out.push_back(ids[0]);
      return out.size() < limit;
    }
    tied.clear();
    for (NodeId id : ids)
      if (keep(id)) tied.push_back(id);
    if (tied.size() > 1) into_member_order(db, tied);
    if (tied.size() > 1 && shared_number) into_value_order(db, field, ascending, tied);
    out.insert(out.end(), tied.begin(), tied.begin() + std::min<uint64_t>(tied.size(), limit - out.size()));
    return out.size() < limit;
  };
  // By reference, so that the std::function holds no copy on the heap.
  field_index_visit_keys(index, !ascending, std::ref(take_key));
  return out;
}

// ---- index_candidates: range conditions on two or more indexed fields.

// The range one field's range steps add up to.
struct RangeRecord {
  using Side = std::optional<std::pair<json::Value, bool>>;  // (number, included)
  std::string field;
  Side low;
  Side high;
  bool nan = false;
  std::vector<size_t> positions;
};

// Bounds compare by exact value, as the steps they stand for do.
void tighten(RangeRecord::Side& side, const json::Value& value, bool included, bool lower) {
  if (!side) {
    side = {value, included};
    return;
  }
  json::NumberOrder o = json::compare_numbers_exact(value, side->first);
  bool tighter = o == (lower ? json::NumberOrder::Greater : json::NumberOrder::Less);
  if (tighter || (o == json::NumberOrder::Equal && !included)) side = {value, included};
}

void add_bound(RangeRecord& r, const json::Value& value, bool included, bool lower) {
  if (value.is_float() && std::isnan(*value.as_f64())) r.nan = true;
  else tighten(lower ? r.low : r.high, value, included, lower);
}

bool is_filter_run_step(const Step& s) {
  size_t k = s.index();
  return (k >= step_index<Step::WhereEq> && k <= step_index<Step::Like>) ||
         k == step_index<Step::WhereIsNull> || k == step_index<Step::WhereNot> || k == step_index<Step::WhereOr>;
}

// The ids of the members within one record's range, through
// field_value_map over the record turned back into (at most) two steps.
std::optional<std::vector<uint64_t>> record_ids(const StoreView& db, uint64_t hash, const RangeRecord& r) {
  if (r.nan) return std::vector<uint64_t>{};
  std::vector<Step> steps;
  if (r.low) {
    if (r.low->second) steps.push_back(Step::WhereGte{r.field, r.low->first});
    else steps.push_back(Step::WhereGt{r.field, r.low->first});
  }
  if (r.high) {
    if (r.high->second) steps.push_back(Step::WhereLte{r.field, r.high->first});
    else steps.push_back(Step::WhereLt{r.field, r.high->first});
  }
  std::optional<IndexNarrowing> n = field_value_map(db, hash, steps);
  if (!n) return std::nullopt;
  return std::move(n->ids);
}

struct Candidates {
  std::vector<uint64_t> ids;
  std::vector<size_t> positions;
};

std::optional<Candidates> index_candidates(const StoreView& db, uint64_t hash, std::span<const Step> rest) {
  std::vector<RangeRecord> records;
  auto record_of = [&](const std::string& field) -> RangeRecord& {
    for (RangeRecord& r : records)
      if (r.field == field) return r;
    RangeRecord r;
    r.field = field;
    records.push_back(std::move(r));
    return records.back();
  };
  for (size_t i = 0; i < rest.size() && is_filter_run_step(rest[i]); ++i) {
    const Step& s = rest[i];
    const std::string* field = nullptr;
    if (const auto* x = std::get_if<Step::WhereGt>(&s.kind)) {
      add_bound(record_of(*(field = &x->field)), x->value, false, true);
    } else if (const auto* x = std::get_if<Step::WhereGte>(&s.kind)) {
      add_bound(record_of(*(field = &x->field)), x->value, true, true);
    } else if (const auto* x = std::get_if<Step::WhereLt>(&s.kind)) {
      add_bound(record_of(*(field = &x->field)), x->value, false, false);
    } else if (const auto* x = std::get_if<Step::WhereLte>(&s.kind)) {
      add_bound(record_of(*(field = &x->field)), x->value, true, false);
    } else if (const auto* x = std::get_if<Step::WhereBetween>(&s.kind)) {
      add_bound(record_of(*(field = &x->field)), x->low, true, true);
      add_bound(record_of(*field), x->high, true, false);
    }
    if (field) record_of(*field).positions.push_back(i);
  }
  std::erase_if(records, [&](const RangeRecord& r) { return !db.find_field_index(hash, r.field); });
  if (records.size() < 2) return std::nullopt;
  std::vector<std::vector<uint64_t>> lists;
  for (const RangeRecord& r : records) {
    std::optional<std::vector<uint64_t>> ids = record_ids(db, hash, r);
    if (!ids) return std::nullopt;
    lists.push_back(std::move(*ids));
  }
  std::stable_sort(lists.begin(), lists.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
  Candidates out;
  out.ids = std::move(lists[0]);
  for (size_t i = 1; i < lists.size() && !out.ids.empty(); ++i) {
    IdSet set(lists[i]);
    std::erase_if(out.ids, [&](uint64_t id) { return !set.contains(id); });
  }
  for (const RangeRecord& r : records) out.positions.insert(out.positions.end(), r.positions.begin(), r.positions.end());
  return out;
}

// ---- sorted_ids_from_index: a Collection whose first list-changing step
// is a one-key Sort.

struct SortedIds {
  std::vector<uint64_t> ids;
  size_t position;
};

std::optional<SortedIds> sorted_ids_from_index(const Pipeline& p, uint64_t hash, size_t collection_pos) {
  std::span<const Step> rest = p.steps.subspan(collection_pos + 1);
  for (size_t i = 0; i < rest.size(); ++i) {
    const Step& s = rest[i];
    if (const auto* sort = std::get_if<Step::Sort>(&s.kind)) {
      if (sort->keys.size() != 1) return std::nullopt;
      FieldIndexRef index = complete_index(p.db, hash, sort->keys[0].first);
      if (!index) return std::nullopt;
      uint64_t limit = p.limit_after(collection_pos + 1 + i, true).value_or(UINT64_MAX);
      auto exists = [&](uint64_t id) { return p.db.resolve_node(id) != nullptr; };
      return SortedIds{walk(p.db, index, sort->keys[0].first, sort->keys[0].second, limit, exists,
                              std::min<uint64_t>(limit, 4096)),
                       i};
    }
    bool passes = is_passed_over(s) || std::holds_alternative<Step::GroupBy>(s.kind) ||
                  std::holds_alternative<Step::Having>(s.kind);
    if (!passes) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<uint64_t>> covered_top_k(const Pipeline& p) {
  if (p.grouped || p.steps.size() < 3) return std::nullopt;
  const auto* source = std::get_if<Step::Collection>(&p.steps[0].kind);
  const auto* sort = std::get_if<Step::Sort>(&p.steps[1].kind);
  if (!source || !sort || sort->keys.size() != 1) return std::nullopt;
  std::optional<uint64_t> limit;
  for (size_t i = 2; i < p.steps.size(); ++i) {
    if (const auto* t = std::get_if<Step::Take>(&p.steps[i].kind)) limit = std::min(limit.value_or(UINT64_MAX), t->count);
    else if (!is_passed_over(p.steps[i])) return std::nullopt;
  }
  if (!limit) return std::nullopt;
  if (*limit == 0) return std::vector<uint64_t>{};
  FieldIndexRef index = complete_index(p.db, source->collection_hash, sort->keys[0].first);
  if (!index) return std::nullopt;
  auto exists = [&](uint64_t id) { return p.db.resolve_node(id) != nullptr; };
  return walk(p.db, index, sort->keys[0].first, sort->keys[0].second, *limit, exists,
              std::min<uint64_t>(*limit, 4096));
}

bool collection_from_index(Pipeline& p, size_t pos, uint64_t collection_hash) {
  std::span<const Step> rest = p.steps.subspan(pos + 1);
  if (rest.empty()) return false;
  if (nearest_from_grid(p, pos, collection_hash)) return true;
  if (bm25_top_k(p, pos, collection_hash)) return true;
  // A text filter right after the source starts from its index's
  // candidates; LIKE still confirms each of them, SEARCH's are its answer.
  if (std::optional<TextSource> t = text_source_candidates(p.db, collection_hash, rest.front())) {
    p.list = std::move(t->ids);
    into_member_order(p.db, p.list);
    if (t->exact) p.consume(pos + 1);
    return true;
  }
  // So does a spatial filter, from the grid's candidates.
  if (std::optional<std::vector<uint64_t>> ids = spatial_source_candidates(p.db, collection_hash, rest.front())) {
    p.list = std::move(*ids);
    into_member_order(p.db, p.list);
    return true;
  }
  if (std::optional<Candidates> c = index_candidates(p.db, collection_hash, rest)) {
    p.list = std::move(c->ids);
    into_member_order(p.db, p.list);
    for (size_t at : c->positions) p.consume(pos + 1 + at);
    return true;
  }
  if (std::optional<IndexNarrowing> n = field_value_map(p.db, collection_hash, rest)) {
    p.list = std::move(n->ids);
    into_member_order(p.db, p.list);
    p.consume(pos + 1 + n->step);
    if (n->second_step) p.consume(pos + 1 + *n->second_step);
    return true;
  }
  if (std::optional<SortedIds> s = sorted_ids_from_index(p, collection_hash, pos)) {
    p.list = std::move(s->ids);
    p.consume(pos + 1 + s->position);
    return true;
  }
  return false;
}

std::optional<IdSet> index_filter_candidates(const Pipeline& p, const Step& step) {
  if (!p.members_only || !p.scope) return std::nullopt;
  std::vector<uint64_t> ids;
  if (const auto* in = std::get_if<Step::WhereIn>(&step.kind)) {
    // Each element is probed as an equality; an element the scan compares
    // in a way no key can (null against missing, arrays) sends the whole
    // step to the scan.
    if (!p.db.find_field_index(*p.scope, in->field)) return std::nullopt;
    for (const json::Value& v : in->values)
      if (v.is_null() || v.is_array() || v.is_object()) return std::nullopt;
    for (const json::Value& v : in->values) {
      Step eq = Step::WhereEq{in->field, v};
      std::optional<IndexNarrowing> n = field_value_map(p.db, *p.scope, std::span<const Step>(&eq, 1));
      if (!n) return std::nullopt;
      ids.insert(ids.end(), n->ids.begin(), n->ids.end());
    }
  } else {
    size_t k = step.index();
    if (k == step_index<Step::WhereNeq> || k == step_index<Step::ArrayContains>) return std::nullopt;
    std::optional<IndexNarrowing> n = field_value_map(p.db, *p.scope, std::span<const Step>(&step, 1));
    if (!n) return std::nullopt;
    ids = std::move(n->ids);
  }
  return IdSet(ids);
}

bool sort_from_index(Pipeline& p, const Step::Sort& sort, size_t pos) {
  if (!p.members_only || !p.scope || sort.keys.size() != 1) return false;
  FieldIndexRef index = complete_index(p.db, *p.scope, sort.keys[0].first);
  if (!index) return false;
  // A short list costs less to sort from its payloads than a walk over
  // the whole index; both give the same order.
  if (p.list.size() * 32 < index.id_count()) return false;
  uint64_t limit = p.limit_after(pos, true).value_or(UINT64_MAX);
  IdSet wanted(p.list);
  size_t n = p.list.size();
  p.list = walk(p.db, index, sort.keys[0].first, sort.keys[0].second, limit,
                [&](uint64_t id) { return wanted.contains(id); }, std::min<uint64_t>(limit, n));
  return true;
}

}  // namespace quendal::query
