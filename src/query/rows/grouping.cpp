// The general grouping way, the one aggregate row without grouping, and
// the HAVING row both build. Both read each node as the few members their
// items name: a group key is written from the members' stored bytes, and a
// member is parsed only when an aggregate or a new group needs its value,
// so a row that joins a known group costs no allocation. A list that is a
// whole collection is read from its member spots, without a node lookup
// per id.
#include "query/rows/grouping.h"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "common/json_key.h"
#include "storage/store_view.h"
#include "storage/payload_store.h"
#include "storage/payload_fields.h"
#include "storage/json_surgery.h"
#include "query/rows/aggregates.h"
#include "query/exec/payload_scan.h"
#include "query/exec/robust_sort.h"
#include "query/exec/select_item_eval.h"
#include "query/plan/select_item_text.h"
#include "query/exec/sort_keys.h"
#include "query/exec/step_predicate.h"
#include "common/unicode.h"

namespace quendal::query {

namespace {

void collect_agg_fields(const Step& step, std::vector<std::string>& out) {
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, Step::WhereNot>) {
          collect_agg_fields(*s.inner, out);
        } else if constexpr (std::is_same_v<S, Step::WhereOr>) {
          for (const auto& branch : s.branches)
            for (const Step& inner : branch) collect_agg_fields(inner, out);
        } else if constexpr (requires { s.field; }) {
          if (has_prefix(s.field, kAggregatePrefix) &&
              std::find(out.begin(), out.end(), s.field) == out.end())
            out.push_back(s.field);
        }
      },
      step.kind);
}

// One group of the general way. Accumulators are kept per select item
// (none for an item that is no aggregate) and per HAVING aggregate text.
struct Group {
  json::Object field_values;
  std::vector<std::optional<AggAccumulator>> item_accs;
  std::vector<AggAccumulator> having_accs;
  // Where each accumulator's field stands in a row (RowSource::index_of).
  std::vector<size_t> item_places;
  std::vector<size_t> having_places;
  json::Value first_payload;
};

bool unicode_upper_is(std::string_view fn, std::string_view upper) {
  return fn.size() == upper.size() && unicode::to_upper(fn) == upper;
}

// One row as the grouping and aggregate ways read it: the named members of
// a node's payload. A member row holds the extents of those members in the
// stored object text and parses a member only when asked; an object row
// holds the values as they were read whole (a payload that is no object
// text, or a source that evaluates more than member names).
class RowMembers {
 public:
  explicit RowMembers(std::span<const std::string_view> names)
      : names_(names), extents_(names.size()), values_(names.size()), parsed_(names.size()) {}

  // Takes the members of an object text from its bytes.
  // `distinct_names`: the node's NodeData::distinct_names.
  void set_text(std::string_view text, bool distinct_names) {
    object_ = std::nullopt;
    if (!json_member_extents(text, names_, extents_, distinct_names))
      std::fill(extents_.begin(), extents_.end(), std::string_view());
    std::fill(parsed_.begin(), parsed_.end(), kUnread);
  }

  // Takes the members of a value read whole.
  void set_object(json::Value value) { object_ = std::move(value); }

  // The value of names[k]; null when the row lacks it or its bytes do not
  // parse.
  const json::Value* member(size_t k) {
    if (object_) return object_->find(names_[k]);
    if (parsed_[k] == kUnread)
      parsed_[k] = !extents_[k].empty() && json_member_value(extents_[k], values_[k]) ? kParsed : kAbsent;
    return parsed_[k] == kParsed ? &values_[k] : nullptr;
  }

  // The member `name` of a value read whole; null for a member row, which
  // holds only the named members.
  const json::Value* find_read_whole(std::string_view name) const {
    return object_ ? object_->find(name) : nullptr;
  }

  // The value read whole; null for a member row.
  const json::Value* read_whole() const { return object_ ? &*object_ : nullptr; }

  // Appends the key text of names[k] ("null" when the row lacks it), from
  // the member's bytes where they are already in that form.
  void append_key(size_t k, std::string& out) {
    const json::Value* v = member(k);
    if (v == nullptr) out.append("null");
    else if (!object_ && json_in_written_form(extents_[k])) out.append(extents_[k]);
    else json::write_key(*v, out);
  }

  // The row as one value: the value read whole, or an object of the named
  // members the row has.
  json::Value whole() {
    if (object_) return *object_;
    json::Object out;
    out.reserve(names_.size());
    for (size_t k = 0; k < names_.size(); ++k)
      if (const json::Value* v = member(k)) out.insert_or_assign(std::string(names_[k]), *v);
    return json::Value(std::move(out));
  }

 private:
  enum : uint8_t { kUnread, kParsed, kAbsent };
  std::span<const std::string_view> names_;
  std::vector<std::string_view> extents_;
  std::vector<json::Value> values_;
  std::vector<uint8_t> parsed_;
  std::optional<json::Value> object_;
};

// What the grouping and aggregate ways read of each node. When every item
// they evaluate is an aggregate or a (possibly aliased) plain member name,
// only the members they name are taken from the payload bytes; otherwise
// the whole payload is parsed. A node without a readable payload gives no
// row either way.
class RowSource {
 public:
  RowSource(const StoreView& db, const std::vector<std::string>* items,
            const std::vector<std::string>& group_fields, const std::vector<std::string>& having_texts,
            bool TEST_parse_payloads)
      : db_(db), parse_payloads_(TEST_parse_payloads), names_owned_(group_fields) {
    auto add = [&](std::string_view name) {
      if (name != "*" && std::find(names_owned_.begin(), names_owned_.end(), name) == names_owned_.end())
        names_owned_.emplace_back(name);
    };
    members_only_ = items != nullptr;  // no items: rows show whole payloads
    for (const std::string& item : items ? *items : std::vector<std::string>()) {
      if (auto text = agg_item_text(item)) {
        add(agg_spec_of_text(*text).field);
        continue;
      }
      std::string_view inner = strip_aliases(item);
      members_only_ = members_only_ && is_plain_field_name(inner);
      add(inner);
    }
    for (const std::string& text : having_texts) add(agg_spec_of_text(text).field);
    // A group field that is no member name is evaluated over the whole
    // payload.
    for (const std::string& f : group_fields) members_only_ = members_only_ && is_plain_field_name(f);
    names_.assign(names_owned_.begin(), names_owned_.end());
  }

  // Where `name` stands among the names a row holds; npos when it is not
  // among them.
  size_t index_of(std::string_view name) const {
    auto at = std::find(names_.begin(), names_.end(), name);
    return at == names_.end() ? std::string_view::npos : static_cast<size_t>(at - names_.begin());
  }

  // Calls visit(row) for each node of `ids` that gives a row, in list
  // order.
  template <typename Visit>
  void each(std::span<const uint64_t> ids, Visit&& visit) {
    RowMembers row(names_);
    if (members_only_ && !parse_payloads_) {
      if (std::optional<std::vector<MemberSpot>> spots = whole_collection_spots(db_, ids)) {
        each_spot(*spots, row, visit);
        return;
      }
    }
    // Hot loop of grouping a node list: the node lookups of the ids a
    // little ahead are prefetched (probe slot, then record), each node is
    // probed once, and its bytes are read in place.
    constexpr size_t kSlotAhead = 12, kRecordAhead = 6;
    for (size_t i = 0; i < ids.size(); ++i) {
      if (i + kSlotAhead < ids.size()) db_.nodes().prefetch_slot(ids[i + kSlotAhead]);
      if (i + kRecordAhead < ids.size()) db_.nodes().prefetch_record(ids[i + kRecordAhead]);
      if (!members_only_) {
        std::optional<json::Value> payload = db_.read_node_value(ids[i]);
        if (!payload) continue;
        row.set_object(std::move(*payload));
        visit(row);
        continue;
      }
      NodeRef node = db_.resolve_node(ids[i]);
      if (!node) continue;
      std::optional<std::string_view> text =
          db_.payloads().read_view(node->payload_offset, node->payload_len, scratch_);
      if (!text) continue;
      take(*text, node->distinct_names, row);
      visit(row);
    }
  }

 private:
  // Hot loop of grouping a whole collection: the payloads are found from
  // the member spots, without a lookup per id, and read in place.
  template <typename Visit>
  void each_spot(std::span<const MemberSpot> spots, RowMembers& row, Visit& visit) {
    const MemoryPayloads* memory = db_.payloads().memory();
    constexpr size_t kAhead = 8;
    for (size_t i = 0; i < spots.size(); ++i) {
      const MemberSpot& s = spots[i];
      if (memory && i + kAhead < spots.size()) memory->prefetch(spots[i + kAhead].offset);
      const char* bytes = memory ? memory->data_at(s.offset, s.length) : nullptr;
      std::optional<std::string_view> text;
      if (bytes) text = std::string_view(bytes, s.length);
      else text = db_.payloads().read_view(s.offset, s.length, scratch_);
      if (!text) continue;
      take(*text, s.distinct_names, row);
      visit(row);
    }
  }

  // Sets the row from a payload's stored bytes: members from an object
  // text, else the members the payload reader finds.
  void take(std::string_view bytes, bool distinct_names, RowMembers& row) {
    if (!bytes.empty() && bytes[0] == '{' && !parse_payloads_) row.set_text(bytes, distinct_names);
    else row.set_object(json::Value(payload_field_values(db_, bytes, names_, distinct_names)));
  }

  const StoreView& db_;
  bool parse_payloads_;
  bool members_only_ = false;
  std::vector<std::string> names_owned_;
  std::vector<std::string_view> names_;
  std::string scratch_;
};

// Feeds one row to an accumulator; `k` is the place of its field in the
// row (unused for a count of rows).
void feed(AggAccumulator& acc, size_t k, RowMembers& row) {
  if (acc.field == "*") ++acc.row_count;
  else if (k == std::string_view::npos) agg_feed(acc, row.find_read_whole(acc.field));
  else agg_feed(acc, row.member(k));
}

size_t field_place(const RowSource& source, const AggAccumulator& acc) {
  return acc.field == "*" ? 0 : source.index_of(acc.field);
}

}  // namespace

RowSteps row_steps_of(const std::vector<Step>& plan) {
  RowSteps out;
  for (const Step& step : plan) {
    if (auto* s = std::get_if<Step::Select>(&step.kind)) {
      if (!out.items) out.items = &s->items;
    } else if (auto* g = std::get_if<Step::GroupBy>(&step.kind)) {
      if (!out.group_by) out.group_by = g;
    } else if (auto* h = std::get_if<Step::Having>(&step.kind)) {
      out.having.push_back(&h->conditions);
    } else if (auto* o = std::get_if<Step::Sort>(&step.kind)) {
      if (!out.sort) out.sort = o;
    } else if (std::holds_alternative<Step::Distinct>(step.kind)) {
      out.distinct = true;
    }
  }
  return out;
}

std::vector<std::string> having_aggregate_texts(const std::vector<const std::vector<Step>*>& having) {
  std::vector<std::string> out;
  for (const auto* list : having)
    for (const Step& step : *list) collect_agg_fields(step, out);
  return out;
}

bool having_holds(const std::vector<const std::vector<Step>*>& having, const json::Value& row) {
  for (const auto* list : having)
    for (const Step& step : *list)
      if (!eval_step_predicate_row(row, step)) return false;
  return true;
}

void slice_rows(HitRecords& rows, std::span<const Step> slices) {
  for (const Step& step : slices) {
    if (auto* skip = std::get_if<Step::Skip>(&step.kind)) {
      size_t n = skip->count >= rows.size() ? rows.size() : static_cast<size_t>(skip->count);
      rows.erase(rows.begin(), rows.begin() + static_cast<ptrdiff_t>(n));
    } else if (auto* take = std::get_if<Step::Take>(&step.kind)) {
      if (take->count < rows.size()) rows.resize(static_cast<size_t>(take->count));
    }
  }
}

HitRecords group_rows(const StoreView& db, std::span<const uint64_t> ids, const RowSteps& steps,
                      bool TEST_parse_payloads) {
  static const std::vector<std::string> kNoItems;
  const std::vector<std::string>& items = steps.items ? *steps.items : kNoItems;
  const std::vector<std::string>& fields = steps.group_by->fields;

  std::vector<std::optional<AggSpec>> aggs;
  aggs.reserve(items.size());
  for (const std::string& item : items) aggs.push_back(agg_spec_of(item));
  std::vector<std::string> having_texts = having_aggregate_texts(steps.having);

  RowSource source(db, steps.items, fields, having_texts, TEST_parse_payloads);
  std::vector<size_t> field_places;
  for (const std::string& f : fields) field_places.push_back(source.index_of(f));
  // The value of each group field that is an item's text (a path, CASE or
  // function its alias named) rather than a member: the item's value for
  // the row, over the row read whole.
  std::vector<std::optional<json::Value>> computed(fields.size());
  auto group_value = [&](size_t i, RowMembers& row) -> const json::Value* {
    if (is_plain_field_name(fields[i])) return row.member(field_places[i]);
    return computed[i] ? &*computed[i] : nullptr;
  };
  std::vector<Group> groups;
  std::unordered_map<std::string, size_t> index;
  std::string key;
  source.each(ids, [&](RowMembers& row) {
    // The group key: the key text of each group field's member (null when
    // missing), joined by 0x00 bytes, so numbers of equal value share a
    // group and its row shows the first member's value.
    key.clear();
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) key.push_back('\0');
      if (is_plain_field_name(fields[i])) {
        row.append_key(field_places[i], key);
        continue;
      }
      const json::Value* whole = row.read_whole();
      computed[i] = whole ? eval_projection_item(fields[i], *whole) : std::nullopt;
      if (computed[i]) json::write_key(*computed[i], key);
      else key.append("null");
    }
    auto it = index.find(key);
    if (it == index.end()) {
      it = index.emplace(key, groups.size()).first;
      Group g;
      for (size_t i = 0; i < fields.size(); ++i)
        if (const json::Value* v = group_value(i, row)) g.field_values.insert_or_assign(fields[i], *v);
      for (const auto& agg : aggs) {
        if (agg) {
          g.item_accs.push_back(agg_init(agg->function, agg->field));
          g.item_places.push_back(field_place(source, *g.item_accs.back()));
        } else {
          g.item_accs.emplace_back();
          g.item_places.push_back(0);
        }
      }
      for (const std::string& text : having_texts) {
        AggSpec agg = agg_spec_of_text(text);
        g.having_accs.push_back(agg_init(agg.function, agg.field));
        g.having_places.push_back(field_place(source, g.having_accs.back()));
      }
      g.first_payload = row.whole();
      groups.push_back(std::move(g));
    }
    Group& g = groups[it->second];
    for (size_t i = 0; i < g.item_accs.size(); ++i)
      if (g.item_accs[i]) feed(*g.item_accs[i], g.item_places[i], row);
    for (size_t i = 0; i < g.having_accs.size(); ++i) feed(g.having_accs[i], g.having_places[i], row);
  });

  HitRecords rows;
  rows.reserve(groups.size());
  for (Group& g : groups) {
    if (!steps.having.empty()) {
      json::Object having_row;
      for (size_t i = 0; i < items.size(); ++i)
        if (g.item_accs[i]) put_column(having_row, aggs[i]->output_name, agg_finish(*g.item_accs[i]));
      for (const auto& [name, value] : g.field_values) put_column(having_row, name, value);
      // An aliased item of a group field is seen under its alias too.
      for (const std::string& item : items)
        if (auto split = split_alias(item))
          if (auto it = g.field_values.find(split->second); it != g.field_values.end())
            put_column(having_row, std::string(split->first), it->second);
      for (size_t i = 0; i < having_texts.size(); ++i)
        having_row.emplace(having_texts[i], agg_finish(g.having_accs[i]));
      if (!having_holds(steps.having, json::Value(std::move(having_row)))) continue;
    }
    HitRecord row;
    if (!steps.items) {
      row.payload = std::move(g.first_payload);
    } else {
      json::Object out;
      for (size_t i = 0; i < items.size(); ++i) {
        if (g.item_accs[i]) {
          put_column(out, aggs[i]->output_name, agg_finish(*g.item_accs[i]));
          continue;
        }
        std::string_view inner = items[i];
        if (auto split = split_alias(inner)) inner = split->second;
        if (auto it = g.field_values.find(inner); it != g.field_values.end()) {
          put_column(out, projection_output_name(items[i]), it->second);
        } else if (auto v = eval_projection_item(items[i], g.first_payload)) {
          put_column(out, projection_output_name(items[i]), std::move(*v));
        }
      }
      row.payload = json::Value(std::move(out));
    }
    rows.push_back(std::move(row));
  }

  if (steps.sort && rows.size() > 1) {
    const auto& keys = steps.sort->keys;
    robust_stable_sort(rows, [&](const HitRecord& a, const HitRecord& b) {
      return compare_by_sort_keys(keys, a.payload ? &*a.payload : nullptr, b.payload ? &*b.payload : nullptr);
    });
  }
  return rows;
}

HitRecords aggregate_row(const StoreView& db, std::span<const uint64_t> ids, const RowSteps& steps,
                         bool TEST_parse_payloads) {
  const std::vector<std::string>& items = *steps.items;
  std::vector<std::optional<AggSpec>> aggs;
  aggs.reserve(items.size());
  bool count_only = true;
  for (const std::string& item : items) {
    aggs.push_back(agg_spec_of(item));
    const auto& agg = aggs.back();
    count_only = count_only && agg && unicode_upper_is(agg->function, "COUNT") && agg->field == "*";
  }
  std::vector<std::string> having_texts = having_aggregate_texts(steps.having);

  std::vector<std::optional<AggAccumulator>> accs;
  for (const auto& agg : aggs) {
    if (agg) accs.push_back(agg_init(agg->function, agg->field));
    else accs.emplace_back();
  }
  std::vector<AggAccumulator> having_accs;
  for (const std::string& text : having_texts) {
    AggSpec agg = agg_spec_of_text(text);
    having_accs.push_back(agg_init(agg.function, agg.field));
  }
  std::vector<std::optional<json::Value>> first_values(items.size());

  bool need_payloads = !count_only;
  for (const auto& acc : having_accs) need_payloads = need_payloads || !is_count_of_rows(acc);
  if (!need_payloads) {
    // Counting rows needs no payload: every id of the list is a row.
    for (auto& acc : accs) acc->row_count = ids.size();
    for (auto& acc : having_accs) acc.row_count = ids.size();
  } else {
    RowSource source(db, steps.items, {}, having_texts, TEST_parse_payloads);
    std::vector<size_t> places(items.size(), 0), having_places;
    for (size_t i = 0; i < items.size(); ++i)
      if (accs[i]) places[i] = field_place(source, *accs[i]);
    for (const AggAccumulator& acc : having_accs) having_places.push_back(field_place(source, acc));
    std::optional<json::Value> first_row;
    source.each(ids, [&](RowMembers& row) {
      for (size_t i = 0; i < items.size(); ++i) {
        if (accs[i]) {
          feed(*accs[i], places[i], row);
        } else if (!first_values[i]) {
          if (!first_row) first_row = row.whole();
          first_values[i] = eval_projection_item(items[i], *first_row);
        }
      }
      first_row.reset();
      for (size_t i = 0; i < having_accs.size(); ++i) feed(having_accs[i], having_places[i], row);
    });
  }

  json::Object out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (accs[i]) put_column(out, aggs[i]->output_name, agg_finish(*accs[i]));
    else if (first_values[i]) put_column(out, projection_output_name(items[i]), std::move(*first_values[i]));
  }
  if (!steps.having.empty()) {
    json::Object having_row;
    for (size_t i = 0; i < items.size(); ++i)
      if (accs[i]) put_column(having_row, aggs[i]->output_name, agg_finish(*accs[i]));
    for (size_t i = 0; i < having_texts.size(); ++i)
      having_row.emplace(having_texts[i], agg_finish(having_accs[i]));
    if (!having_holds(steps.having, json::Value(std::move(having_row)))) return {};
  }
  HitRecords rows;
  rows.push_back(HitRecord{std::string(), json::Value(std::move(out)), 0});
  return rows;
}

}  // namespace quendal::query
