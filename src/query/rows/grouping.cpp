// The general grouping way, the one aggregate row without grouping, and
// the HAVING row both build.
#include "query/rows/grouping.h"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "common/json_writer.h"
#include "storage/store_view.h"
#include "storage/payload_store.h"
#include "storage/payload_fields.h"
#include "query/rows/aggregates.h"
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
  json::Value first_payload;
};

bool unicode_upper_is(std::string_view fn, std::string_view upper) {
  return fn.size() == upper.size() && unicode::to_upper(fn) == upper;
}

// The group key text: the compact JSON of each group field's member (null
// when missing), joined by 0x00 bytes; written into `key`.
void group_key(const json::Value& payload, const std::vector<std::string>& fields, std::string& key) {
  key.clear();
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) key.push_back('\0');
    const json::Value* v = payload.find(fields[i]);
    if (v) json::write(*v, key);
    else key.append("null");
  }
}

// What the grouping and aggregate ways read of each node. When every item
// they evaluate is an aggregate or a (possibly aliased) plain member name,
// only the members they name are taken from the payload bytes, as one
// object; otherwise the whole payload is parsed. A node without a readable
// payload gives nothing either way.
class RowSource {
 public:
  RowSource(const StoreView& db, const std::vector<std::string>* items,
            const std::vector<std::string>& group_fields, const std::vector<std::string>& having_texts)
      : db_(db) {
    if (items == nullptr) return;  // rows show whole payloads
    std::vector<std::string> names = group_fields;
    auto add = [&](std::string_view name) {
      if (name != "*" && std::find(names.begin(), names.end(), name) == names.end())
        names.emplace_back(name);
    };
    for (const std::string& item : *items) {
      if (auto text = agg_item_text(item)) {
        add(agg_spec_of_text(*text).field);
        continue;
      }
      std::string_view inner = strip_aliases(item);
      if (!is_plain_field_name(inner)) return;
      add(inner);
    }
    for (const std::string& text : having_texts) add(agg_spec_of_text(text).field);
    names_owned_ = std::move(names);
    names_.assign(names_owned_.begin(), names_owned_.end());
    members_only_ = true;
  }

  // The row of ids[i]. Hot loop of grouping: the node lookups of the ids
  // a little ahead are prefetched (probe slot, then record), each node is
  // probed once, and its bytes are read in place.
  std::optional<json::Value> read(std::span<const uint64_t> ids, size_t i) {
    constexpr size_t kSlotAhead = 12, kRecordAhead = 6;
    if (i + kSlotAhead < ids.size()) db_.nodes().prefetch_slot(ids[i + kSlotAhead]);
    if (i + kRecordAhead < ids.size()) db_.nodes().prefetch_record(ids[i + kRecordAhead]);
    if (!members_only_) return db_.read_node_value(ids[i]);
    NodeRef node = db_.resolve_node(ids[i]);
    if (!node) return std::nullopt;
    std::optional<std::string_view> text = db_.payloads().read_view(node->payload_offset, node->payload_len, scratch_);
    if (!text) return std::nullopt;
    return json::Value(payload_field_values(db_, *text, names_, node->distinct_names));
  }

 private:
  const StoreView& db_;
  bool members_only_ = false;
  std::vector<std::string> names_owned_;
  std::vector<std::string_view> names_;
  std::string scratch_;
};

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

HitRecords group_rows(const StoreView& db, std::span<const uint64_t> ids, const RowSteps& steps) {
  static const std::vector<std::string> kNoItems;
  const std::vector<std::string>& items = steps.items ? *steps.items : kNoItems;
  const std::vector<std::string>& fields = steps.group_by->fields;

  std::vector<std::optional<AggSpec>> aggs;
  aggs.reserve(items.size());
  for (const std::string& item : items) aggs.push_back(agg_spec_of(item));
  std::vector<std::string> having_texts = having_aggregate_texts(steps.having);

  RowSource source(db, steps.items, fields, having_texts);
  std::vector<Group> groups;
  std::unordered_map<std::string, size_t> index;
  std::string key;
  for (size_t i = 0; i < ids.size(); ++i) {
    std::optional<json::Value> payload = source.read(ids, i);
    if (!payload) continue;
    group_key(*payload, fields, key);
    auto it = index.find(key);
    if (it == index.end()) {
      it = index.emplace(key, groups.size()).first;
      Group g;
      for (const std::string& f : fields)
        if (const json::Value* v = payload->find(f)) g.field_values.insert_or_assign(f, *v);
      for (const auto& agg : aggs) {
        if (agg) g.item_accs.push_back(agg_init(agg->function, agg->field));
        else g.item_accs.emplace_back();
      }
      for (const std::string& text : having_texts) {
        AggSpec agg = agg_spec_of_text(text);
        g.having_accs.push_back(agg_init(agg.function, agg.field));
      }
      g.first_payload = *payload;
      groups.push_back(std::move(g));
    }
    Group& g = groups[it->second];
    for (auto& acc : g.item_accs)
      if (acc) agg_update(*acc, *payload);
    for (auto& acc : g.having_accs) agg_update(acc, *payload);
  }

  HitRecords rows;
  rows.reserve(groups.size());
  for (Group& g : groups) {
    if (!steps.having.empty()) {
      json::Object having_row;
      for (size_t i = 0; i < items.size(); ++i)
        if (g.item_accs[i]) put_column(having_row, aggs[i]->output_name, agg_finish(*g.item_accs[i]));
      for (const auto& [name, value] : g.field_values) put_column(having_row, name, value);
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

HitRecords aggregate_row(const StoreView& db, std::span<const uint64_t> ids, const RowSteps& steps) {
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
    RowSource source(db, steps.items, {}, having_texts);
    for (size_t n = 0; n < ids.size(); ++n) {
      std::optional<json::Value> payload = source.read(ids, n);
      if (!payload) continue;
      for (size_t i = 0; i < items.size(); ++i) {
        if (accs[i]) {
          agg_update(*accs[i], *payload);
        } else if (!first_values[i]) {
          first_values[i] = eval_projection_item(items[i], *payload);
        }
      }
      for (auto& acc : having_accs) agg_update(acc, *payload);
    }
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
