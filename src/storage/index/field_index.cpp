// Field indexes of the Database: the accessors readers go through, the
// build, the lookup of the index of a pair, the answer of a pipeline's
// Where step from an index, and the upkeep that put and remove run.
#include "storage/index/field_index.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "common/hash.h"
#include "common/json_reader.h"
#include "lib/database.h"
#include "storage/index/field_index_file.h"
#include "storage/index/ordered_index.h"
#include "storage/json_surgery.h"
#include "query/plan/step.h"

namespace quendal {

// ---- Accessors: one arm per form of the index.

size_t FieldIndexRef::id_count() const {
  switch (form()) {
    case Form::None: return 0;
    case Form::InMemory: return in_memory_->id_count();
    case Form::File: return static_cast<size_t>(file_->id_total);
  }
  return 0;
}

std::optional<IndexKey> FieldIndexRef::lowest_key_above_null() const {
  switch (form()) {
    case Form::None: return std::nullopt;
    case Form::InMemory: return in_memory_->lowest_key_above_null();
    case Form::File:
      for (uint64_t i = 0; i < file_->count; ++i) {
        IndexKey key = file_->key_at(i);
        if (!std::holds_alternative<IndexKey::Null>(key.kind) && file_->id_count_at(i) != 0) return key;
      }
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<IndexKey> FieldIndexRef::highest_key() const {
  switch (form()) {
    case Form::None: return std::nullopt;
    case Form::InMemory: return in_memory_->highest_key();
    case Form::File:
      for (uint64_t i = file_->count; i-- > 0;)
        if (file_->id_count_at(i) != 0) return file_->key_at(i);
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::vector<NodeId>> field_index_lookup(FieldIndexRef index, const IndexKey& key) {
  switch (index.form()) {
    case FieldIndexRef::Form::None: return std::nullopt;
    case FieldIndexRef::Form::InMemory: return index.in_memory()->lookup(key);
    case FieldIndexRef::Form::File: return index.file()->lookup(key);
  }
  return std::nullopt;
}

std::vector<NodeId> field_index_range(FieldIndexRef index, const IndexBound& lower,
                                      const IndexBound& upper) {
  switch (index.form()) {
    case FieldIndexRef::Form::None: return {};
    case FieldIndexRef::Form::InMemory: return index.in_memory()->range(lower, upper);
    case FieldIndexRef::Form::File: return index.file()->range(lower, upper);
  }
  return {};
}

std::vector<IndexEntry> field_index_scan(FieldIndexRef index, bool descending) {
  switch (index.form()) {
    case FieldIndexRef::Form::None: return {};
    case FieldIndexRef::Form::InMemory: return index.in_memory()->scan(descending);
    case FieldIndexRef::Form::File: return index.file()->scan_ordered(descending);
  }
  return {};
}

void field_index_visit(FieldIndexRef index, bool descending,
                       const std::function<bool(NodeId)>& visit) {
  switch (index.form()) {
    case FieldIndexRef::Form::None: return;
    case FieldIndexRef::Form::InMemory: return index.in_memory()->visit(descending, visit);
    case FieldIndexRef::Form::File: return index.file()->visit(descending, visit);
  }
}

namespace {

using query::Step;
using query::step_index;
using query::StepKind;
using query::kind_id;

// The key of a payload's member `field`: a payload that is not an object,
// or lacks the member, gives Null; an array or object member gives none.
std::optional<IndexKey> member_key(const json::Value& payload, std::string_view field) {
  const json::Value* member = payload.find(field);
  if (!member) return IndexKey{IndexKey::Null{}};
  return index_key_of(*member);
}

// The double the JSON reader gives for `text` when the whole text is a
// number it reads without a special case (an integer within 64 bits, or a
// float from_chars reads); none otherwise, and the caller parses. Index
// builds meet mostly numbers, and this spares each a parsed value.
std::optional<double> plain_number(std::string_view text) {
  const size_t start = text.starts_with('-') ? 1 : 0;
  size_t i = start;
  auto digits = [&] {
    size_t from = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i - from;
  };
  size_t whole = digits();
  // No digits, or a leading zero, which the reader refuses.
  if (whole == 0 || (whole > 1 && text[start] == '0')) return std::nullopt;
  bool integral = true;
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (digits() == 0) return std::nullopt;
    integral = false;
  }
  if (i != text.size()) return std::nullopt;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (integral) {
    if (text[0] == '-') {
      int64_t v;
      auto r = std::from_chars(first, last, v);
      return r.ec == std::errc() && r.ptr == last ? std::optional<double>(static_cast<double>(v)) : std::nullopt;
    }
    uint64_t v;
    auto r = std::from_chars(first, last, v);
    return r.ec == std::errc() && r.ptr == last ? std::optional<double>(static_cast<double>(v)) : std::nullopt;
  }
  double d;
  auto r = std::from_chars(first, last, d);
  return r.ec == std::errc() && r.ptr == last ? std::optional<double>(d) : std::nullopt;
}

// The key under which a build files member `field` of a stored payload
// text, read without parsing the whole text: Null when the member is
// missing, none for an array or object. The member walk decodes names and
// keeps the last of repeated ones, as the parser does, so on a valid text
// this is the build's key exactly. `known` is false when the text cannot
// be walked (it then tells nothing).
std::optional<IndexKey> key_in_text(std::string_view text, std::string_view field, bool& known) {
  known = false;
  MemberLookup member = find_top_level_member(text, field);
  switch (member.state) {
    case MemberLookup::State::NotFound:
      known = true;
      return IndexKey{IndexKey::Null{}};
    case MemberLookup::State::Found: {
      std::string_view raw = text.substr(member.value_begin, member.value_end - member.value_begin);
      if (std::optional<double> number = plain_number(raw)) {
        known = true;
        return IndexKey::number(*number);
      }
      Result<json::Value> value = json::parse(
          text.substr(member.value_begin, member.value_end - member.value_begin), kDocumentMaxDepth);
      if (!value.ok()) return std::nullopt;
      known = true;
      return index_key_of(*value);
    }
    case MemberLookup::State::Undefined:
      return std::nullopt;
  }
  return std::nullopt;
}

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

// One side of a numeric range: its value and whether it is included.
struct Side {
  double value = 0.0;
  bool included = false;
};

// The ids of the Number keys within the sides. A missing side stops at
// the infinity of its end, included, so that no Null, Bool or Str key is
// ever in a range; a NaN side makes the range empty, since the per-node
// test finds every NaN comparison false.
std::vector<NodeId> number_range(FieldIndexRef index, std::optional<Side> low, std::optional<Side> high) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  if ((low && std::isnan(low->value)) || (high && std::isnan(high->value))) return {};
  auto bound = [](std::optional<Side> side, double open_end) {
    if (!side) return IndexBound{IndexBound::Included{IndexKey::number(open_end)}};
    IndexKey key = IndexKey::number(side->value);
    if (side->included) return IndexBound{IndexBound::Included{std::move(key)}};
    return IndexBound{IndexBound::Excluded{std::move(key)}};
  };
  return field_index_range(index, bound(low, -kInf), bound(high, kInf));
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
        return std::pair(j, Side{x->value, false});
      if (const auto* x = std::get_if<Step::WhereLte>(&s.kind); x && x->field == field)
        return std::pair(j, Side{x->value, true});
    } else {
      if (const auto* x = std::get_if<Step::WhereGt>(&s.kind); x && x->field == field)
        return std::pair(j, Side{x->value, false});
      if (const auto* x = std::get_if<Step::WhereGte>(&s.kind); x && x->field == field)
        return std::pair(j, Side{x->value, true});
    }
  }
  return std::nullopt;
}

}  // namespace

// ---- Database: the index of a pair, the build, the answer of a step

FieldIndexRef Database::find_field_index(uint64_t collection_hash, std::string_view field) const {
  if (const OrderedIndex* index = btree_indexes.find(collection_hash, field)) return FieldIndexRef(index);
  if (const FieldIndexFile* file = field_index_files.find(collection_hash, field)) return FieldIndexRef(file);
  return FieldIndexRef();
}

void Database::build_btree_index(std::string_view collection, std::string_view field) {
  const uint64_t hash = seahash(collection);
  btree_indexes.install(hash, field, collect_btree_index(hash, field));
  // A build replaces the pair's file image too, so that dropping the built
  // index later does not bring the image back.
  field_index_files.erase(hash, field);
  note_index_in_schemas("btree", field, schema::kBtreeBuildVersion);
}

OrderedIndex Database::collect_btree_index(uint64_t hash, std::string_view field) const {
  OrderedIndex::Builder builder;
  if (uint32_t c = collections.find(hash); c != kNoCollection) {
    std::string scratch;
    // Hot loop of CREATE INDEX: the member is read from the payload bytes;
    // only a text the member walk cannot read is parsed whole.
    auto file = [&](NodeId id, const NodeData* node, uint32_t slot) {
      bool known = false;
      std::optional<IndexKey> key;
      if (auto text = payloads.read_json_view(node->payload_offset, node->payload_len, scratch))
        key = key_in_text(*text, field, known);
      if (!known) {
        std::optional<json::Value> payload = payloads.read_value(node->payload_offset, node->payload_len);
        if (!payload) return;
        key = member_key(*payload, field);
      }
      if (key) builder.add(*key, id, slot);
    };
    if (deferred_topology()) {
      // A paged handle's members are in two layers; each is filed under
      // its slot in either.
      for (NodeId id : paged_members(c)) {
        NodeRef node = resolve_node(id);
        std::optional<uint32_t> slot = member_slot(id, c);
        if (node && slot) file(id, node.get(), *slot);
      }
    } else {
      collections.at(c).for_each_member([&](NodeId id) {
        if (const NodeData* node = nodes.find(id)) file(id, node, node->member_pos);
      });
    }
  }
  return std::move(builder).finish();
}

std::optional<IndexNarrowing> Database::field_value_map(uint64_t collection_hash,
                                                        std::span<const Step> steps) const {
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    if (!keeps_members(step)) return std::nullopt;
    const std::string* field = answerable_field(step);
    if (!field || !is_plain_member(*field)) continue;
    FieldIndexRef index = find_field_index(collection_hash, *field);
    if (!index) continue;

    IndexNarrowing out;
    out.step = i;
    std::optional<Side> low, high;
    switch (kind_id(step)) {
      case StepKind::WhereEq: {
        const json::Value& value = std::get<Step::WhereEq>(step.kind).value;
        std::optional<IndexKey> key = value.is_null() ? std::nullopt : index_key_of(value);
        if (!key) continue;
        if (is_nan_number(value)) return out;
        if (auto ids = field_index_lookup(index, *key)) out.ids = std::move(*ids);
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
        std::sort(excluded.begin(), excluded.end());
        if (uint32_t c = collections.find(collection_hash); c != kNoCollection) {
          // A paged handle's members are in both layers.
          std::vector<NodeId> members =
              deferred_topology() ? paged_members(c) : collections.at(c).live_members();
          for (NodeId id : members)
            if (!std::binary_search(excluded.begin(), excluded.end(), id)) out.ids.push_back(id);
        }
        return out;
      }
      case StepKind::WhereGt:
        low = Side{std::get<Step::WhereGt>(step.kind).value, false};
        break;
      case StepKind::WhereGte:
        low = Side{std::get<Step::WhereGte>(step.kind).value, true};
        break;
      case StepKind::WhereLt:
        high = Side{std::get<Step::WhereLt>(step.kind).value, false};
        break;
      case StepKind::WhereLte:
        high = Side{std::get<Step::WhereLte>(step.kind).value, true};
        break;
      case StepKind::WhereBetween: {
        const auto& x = std::get<Step::WhereBetween>(step.kind);
        out.ids = number_range(index, Side{x.low, true}, Side{x.high, true});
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
    out.ids = number_range(index, low, high);
    return out;
  }
  return std::nullopt;
}

// ---- Upkeep

void Database::unindex_member(const NodeData& node) {
  if (node.collection == kNoCollection) return;
  unindex_at(node, node.member_pos);
}

void Database::unindex_at(const NodeData& node, uint32_t slot) {
  absorb_field_index_images(collections.at(node.collection).hash, std::pair(node.id, slot));
  std::span<FieldOrderedIndex> group = btree_indexes.of_collection(collections.at(node.collection).hash);
  if (group.empty()) return;
  // The slot tables of large collections miss the cache; loading them all
  // at once overlaps those misses.
  for (const FieldOrderedIndex& entry : group) entry.index->prefetch_slot(slot);
  const MemberSlots slots = member_slots();
  std::string scratch;
  std::optional<std::string_view> text;
  bool read = false;
  for (FieldOrderedIndex& entry : group) {
    if (!entry.index->holds_slot(slot)) continue;
    // The key the node was filed under comes from its stored payload; when
    // that cannot be read, the index finds the id by its slot anyway.
    if (!read) {
      text = payloads.read_json_view(node.payload_offset, node.payload_len, scratch);
      read = true;
    }
    bool known = false;
    std::optional<IndexKey> hint = text ? key_in_text(*text, entry.field, known) : std::nullopt;
    entry.index->remove(known ? hint : std::nullopt, node.id, slot, slots);
  }
}

void Database::index_member(uint64_t collection_hash, NodeId id, uint32_t slot,
                            std::string_view stored) {
  absorb_field_index_images(collection_hash, std::pair(id, slot));
  std::span<FieldOrderedIndex> group = btree_indexes.of_collection(collection_hash);
  if (group.empty()) return;
  const MemberSlots slots = member_slots();
  std::optional<json::Value> parsed;  // only for a text the member walk cannot read
  for (FieldOrderedIndex& entry : group) {
    bool known = false;
    std::optional<IndexKey> key = key_in_text(stored, entry.field, known);
    if (!known) {
      if (!parsed) {
        Result<json::Value> value = json::parse(stored, kDocumentMaxDepth);
        // A text that does not parse is one a build leaves out.
        if (!value.ok()) return;
        parsed = std::move(value).value();
      }
      key = member_key(*parsed, entry.field);
    }
    if (key) entry.index->add(*key, id, slot, slots);
  }
}

void Database::refile_member(const NodeData& node, std::span<const std::string> fields,
                             std::string_view old_text, std::string_view new_text) {
  if (node.collection == kNoCollection) return;
  absorb_field_index_images(collections.at(node.collection).hash, std::pair(node.id, node.member_pos));
  const MemberSlots slots = member_slots();
  for (FieldOrderedIndex& entry : btree_indexes.of_collection(collections.at(node.collection).hash)) {
    if (std::find(fields.begin(), fields.end(), entry.field) == fields.end()) continue;
    bool known = false;
    std::optional<IndexKey> old_key = key_in_text(old_text, entry.field, known);
    if (entry.index->holds_slot(node.member_pos))
      entry.index->remove(known ? old_key : std::nullopt, node.id, node.member_pos, slots);
    std::optional<IndexKey> key = key_in_text(new_text, entry.field, known);
    if (!known) {
      Result<json::Value> value = json::parse(new_text, kDocumentMaxDepth);
      // A text that does not parse is one a build leaves out.
      key = value.ok() ? member_key(*value, entry.field) : std::nullopt;
    }
    if (key) entry.index->add(*key, node.id, node.member_pos, slots);
  }
}

void Database::squeeze_index_slots(uint32_t collection) {
  const Collection& c = collections.at(collection);
  for (FieldOrderedIndex& entry : btree_indexes.of_collection(c.hash)) entry.index->squeeze_slots(c.dead);
}

}  // namespace quendal
