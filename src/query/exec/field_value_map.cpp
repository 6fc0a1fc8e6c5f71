// The answer of a pipeline's Where step from a field index: the walk over
// the steps that follow a Collection source, the steps an index may answer,
// and the folding of a later opposite bound into one range. The contract it
// keeps is written in storage/index/field_index.h.
#include "query/exec/field_value_map.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "storage/collections.h"
#include "storage/store_view.h"
#include "query/exec/step_predicate.h"

namespace quendal::query {
namespace {

// Whether the per-node test reads `field` as the top-level member of that
// name; function items and JSON paths are evaluated instead.
bool is_plain_member(std::string_view field) {
  return !field.starts_with("__FUNC__") && !field.starts_with("__JP_TEXT__") &&
         !field.starts_with("__JP_OBJ__");
}

// Steps that keep or drop each member on its own (or leave the list
// alone), so that a filter after them still sees members of the
// collection. The walk over the steps stops at any other kind.
bool keeps_members(const Step& step) {
  switch (kind_id(step)) {
    case StepKind::WhereEq:
    case StepKind::WhereNeq:
    case StepKind::WhereGt:
    case StepKind::WhereLt:
    case StepKind::WhereGte:
    case StepKind::WhereLte:
    case StepKind::WhereBetween:
    case StepKind::WhereIn:
    case StepKind::ArrayContains:
    case StepKind::Like:
    case StepKind::ScoreProject:
    case StepKind::WhereIsNull:
    case StepKind::WhereNot:
    case StepKind::WhereOr:
    case StepKind::Distinct:
    case StepKind::Select:
      return true;
    case StepKind::One: case StepKind::Many: case StepKind::Collection: case StepKind::All:
    case StepKind::Forward: case StepKind::Backward: case StepKind::Hops: case StepKind::HopsTyped:
    case StepKind::Leaves: case StepKind::Roots: case StepKind::StDWithin:
    case StepKind::StContainsPoint: case StepKind::StWithin: case StepKind::StContains:
    case StepKind::StIntersects: case StepKind::StDistance: case StepKind::StLength:
    case StepKind::StPerimeter: case StepKind::StArea: case StepKind::VectorNear:
    case StepKind::SearchFilter: case StepKind::Bm25Filter: case StepKind::Intersect:
    case StepKind::Union: case StepKind::Subtract: case StepKind::GroupBy: case StepKind::Having:
    case StepKind::Sort: case StepKind::SortByVector: case StepKind::SortByExpr:
    case StepKind::Skip: case StepKind::Take:
      return false;
  }
  return false;
}

// The field of the kinds an index may answer, or null.
const std::string* answerable_field(const Step& step) {
  switch (kind_id(step)) {
    case StepKind::WhereEq: return &std::get<Step::WhereEq>(step.kind).field;
    case StepKind::WhereNeq: return &std::get<Step::WhereNeq>(step.kind).field;
    case StepKind::WhereGt: return &std::get<Step::WhereGt>(step.kind).field;
    case StepKind::WhereLt: return &std::get<Step::WhereLt>(step.kind).field;
    case StepKind::WhereGte: return &std::get<Step::WhereGte>(step.kind).field;
    case StepKind::WhereLte: return &std::get<Step::WhereLte>(step.kind).field;
    case StepKind::WhereBetween: return &std::get<Step::WhereBetween>(step.kind).field;
    case StepKind::One: case StepKind::Many: case StepKind::Collection: case StepKind::All:
    case StepKind::Forward: case StepKind::Backward: case StepKind::Hops: case StepKind::HopsTyped:
    case StepKind::Leaves: case StepKind::Roots: case StepKind::WhereIn:
    case StepKind::ArrayContains: case StepKind::Like: case StepKind::StDWithin:
    case StepKind::StContainsPoint: case StepKind::StWithin: case StepKind::StContains:
    case StepKind::StIntersects: case StepKind::StDistance: case StepKind::StLength:
    case StepKind::StPerimeter: case StepKind::StArea: case StepKind::VectorNear:
    case StepKind::SearchFilter: case StepKind::Bm25Filter: case StepKind::ScoreProject:
    case StepKind::WhereIsNull: case StepKind::WhereNot: case StepKind::WhereOr:
    case StepKind::Intersect: case StepKind::Union: case StepKind::Subtract:
    case StepKind::GroupBy: case StepKind::Having: case StepKind::Distinct: case StepKind::Sort:
    case StepKind::SortByVector: case StepKind::SortByExpr: case StepKind::Skip:
    case StepKind::Take: case StepKind::Select:
      return nullptr;
  }
  return nullptr;
}

bool is_nan_number(const json::Value& value) {
  return value.is_float() && std::isnan(*value.as_f64());
}

// Whether the key of a number may stand for other numbers too
// (number_key_is_shared): its ids must then be checked one by one.
bool has_shared_key(const json::Value& value) {
  return value.is_number() && number_key_is_shared(*value.as_f64());
}

// The per-node test of the answered steps, for the ids of a shared key.
using ExactTest = std::function<bool(NodeId)>;

// The ids under `key` that pass `exact`, appended to `out`.
void append_passing(FieldIndexRef index, const IndexKey& key, const ExactTest& exact, std::vector<NodeId>& out) {
  if (std::optional<std::vector<NodeId>> ids = field_index_lookup(index, key))
    for (NodeId id : *ids)
      if (exact(id)) out.push_back(id);
}

// One side of a numeric range: its value (a number) and whether it is
// included.
struct Side {
  const json::Value* value = nullptr;
  bool included = false;
};

// The ids of the Number keys within the sides. A missing side stops at
// the infinity of its end, included, so that no Null, Bool or Str key is
// ever in a range; a NaN side makes the range empty, since the per-node
// test finds every NaN comparison false. A side whose key is shared is
// walked without that key, whose ids are then tested one by one: the key
// of 2^62 also holds 2^62 + 1, which `> 2^62` keeps and `<= 2^62` drops.
std::vector<NodeId> number_range(FieldIndexRef index, std::optional<Side> low, std::optional<Side> high,
                                 const ExactTest& exact) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  if ((low && is_nan_number(*low->value)) || (high && is_nan_number(*high->value))) return {};
  std::vector<IndexKey> shared;
  auto bound = [&shared](std::optional<Side> side, double open_end) {
    if (!side) return IndexBound{IndexBound::Included{IndexKey::number(open_end)}};
    IndexKey key = IndexKey::number(*side->value->as_f64());
    if (has_shared_key(*side->value)) {
      shared.push_back(key);
      return IndexBound{IndexBound::Excluded{std::move(key)}};
    }
    if (side->included) return IndexBound{IndexBound::Included{std::move(key)}};
    return IndexBound{IndexBound::Excluded{std::move(key)}};
  };
  IndexBound lower = bound(low, -kInf), upper = bound(high, kInf);
  std::vector<NodeId> ids = field_index_range(index, lower, upper);
  if (shared.size() == 2 && shared[0] == shared[1]) shared.pop_back();
  for (const IndexKey& key : shared) append_passing(index, key, exact, ids);
  return ids;
}

// The first later step, before the walk must stop, that bounds `field`
// from the other side: an upper bound (WhereLt, WhereLte) when `want_upper`,
// else a lower bound (WhereGt, WhereGte).
std::optional<std::pair<size_t, Side>> partner_bound(std::span<const Step> steps, size_t from,
                                                     const std::string& field, bool want_upper) {
  for (size_t j = from; j < steps.size(); ++j) {
    const Step& s = steps[j];
    if (!keeps_members(s)) break;
    if (want_upper) {
      if (const auto* x = std::get_if<Step::WhereLt>(&s.kind); x && x->field == field)
        return std::pair(j, Side{&x->value, false});
      if (const auto* x = std::get_if<Step::WhereLte>(&s.kind); x && x->field == field)
        return std::pair(j, Side{&x->value, true});
    } else {
      if (const auto* x = std::get_if<Step::WhereGt>(&s.kind); x && x->field == field)
        return std::pair(j, Side{&x->value, false});
      if (const auto* x = std::get_if<Step::WhereGte>(&s.kind); x && x->field == field)
        return std::pair(j, Side{&x->value, true});
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<IndexNarrowing> field_value_map(const StoreView& db, uint64_t collection_hash,
                                              std::span<const Step> steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    if (!keeps_members(step)) return std::nullopt;
    const std::string* field = answerable_field(step);
    if (!field || !is_plain_member(*field)) continue;
    FieldIndexRef index = db.find_field_index(collection_hash, *field);
    if (!index) continue;

    IndexNarrowing out;
    out.step = i;
    // The per-node test of the answered steps, for the ids of a shared key
    // (the second step is set below, before any range is read).
    ExactTest exact = [&db, &steps, &out](NodeId id) {
      const Step* tested[] = {&steps[out.step], out.second_step ? &steps[*out.second_step] : nullptr};
      return eval_step_predicates(db, id, std::span<const Step* const>(tested, out.second_step ? 2 : 1));
    };
    std::optional<Side> low, high;
    switch (kind_id(step)) {
      case StepKind::WhereEq: {
        const json::Value& value = std::get<Step::WhereEq>(step.kind).value;
        std::optional<IndexKey> key = value.is_null() ? std::nullopt : index_key_of(value);
        if (!key) continue;
        if (is_nan_number(value)) return out;
        if (has_shared_key(value)) append_passing(index, *key, exact, out.ids);
        else if (auto ids = field_index_lookup(index, *key)) out.ids = std::move(*ids);
        return out;
      }
      case StepKind::WhereNeq: {
        const json::Value& value = std::get<Step::WhereNeq>(step.kind).value;
        std::optional<IndexKey> key = value.is_null() ? std::nullopt : index_key_of(value);
        if (!key) continue;
        std::vector<NodeId> excluded;
        if (!is_nan_number(value)) {
          if (auto ids = field_index_lookup(index, *key)) excluded = std::move(*ids);
        }
        // Under a shared key only the ids equal to the value are left out.
        if (has_shared_key(value)) std::erase_if(excluded, exact);
        std::sort(excluded.begin(), excluded.end());
        // The members of both layers of a paged handle.
        for (NodeId id : db.collection_members(collection_hash).value_or(std::vector<NodeId>{}))
          if (!std::binary_search(excluded.begin(), excluded.end(), id)) out.ids.push_back(id);
        return out;
      }
      case StepKind::WhereGt:
        low = Side{&std::get<Step::WhereGt>(step.kind).value, false};
        break;
      case StepKind::WhereGte:
        low = Side{&std::get<Step::WhereGte>(step.kind).value, true};
        break;
      case StepKind::WhereLt:
        high = Side{&std::get<Step::WhereLt>(step.kind).value, false};
        break;
      case StepKind::WhereLte:
        high = Side{&std::get<Step::WhereLte>(step.kind).value, true};
        break;
      case StepKind::WhereBetween: {
        const auto& x = std::get<Step::WhereBetween>(step.kind);
        out.ids = number_range(index, Side{&x.low, true}, Side{&x.high, true}, exact);
        return out;
      }
      case StepKind::One: case StepKind::Many: case StepKind::Collection: case StepKind::All:
      case StepKind::Forward: case StepKind::Backward: case StepKind::Hops:
      case StepKind::HopsTyped: case StepKind::Leaves: case StepKind::Roots:
      case StepKind::WhereIn: case StepKind::ArrayContains: case StepKind::Like:
      case StepKind::StDWithin: case StepKind::StContainsPoint: case StepKind::StWithin:
      case StepKind::StContains: case StepKind::StIntersects: case StepKind::StDistance:
      case StepKind::StLength: case StepKind::StPerimeter: case StepKind::StArea:
      case StepKind::VectorNear: case StepKind::SearchFilter: case StepKind::Bm25Filter:
      case StepKind::ScoreProject: case StepKind::WhereIsNull: case StepKind::WhereNot:
      case StepKind::WhereOr: case StepKind::Intersect: case StepKind::Union:
      case StepKind::Subtract: case StepKind::GroupBy: case StepKind::Having:
      case StepKind::Distinct: case StepKind::Sort: case StepKind::SortByVector:
      case StepKind::SortByExpr: case StepKind::Skip: case StepKind::Take: case StepKind::Select:
        continue;
    }
    // A one-sided bound takes the first later bound of the other side.
    const bool want_upper = !high;
    if (auto partner = partner_bound(steps, i + 1, *field, want_upper)) {
      out.second_step = partner->first;
      if (want_upper) high = partner->second;
      else low = partner->second;
    }
    out.ids = number_range(index, low, high, exact);
    return out;
  }
  return std::nullopt;
}

}  // namespace quendal::query
