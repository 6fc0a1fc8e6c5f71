// Row makers of the plain path and DISTINCT.
#include "query/rows/result_rows.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <unordered_set>

#include "common/json_key.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "storage/store_view.h"
#include "vector/vector_store.h"
#include "schema/table_schema.h"
#include "schema/schema_map.h"
#include "storage/payload_store.h"
#include "storage/json_surgery.h"
#include "storage/payload_fields.h"
#include "query/exec/score_eval.h"
#include "query/exec/select_item_eval.h"

namespace quendal::query {

namespace {

json::Value score_value(double d) { return std::isfinite(d) ? json::Value(d) : json::Value(); }

// One row per id whose node exists, in id order; `make(id)` gives the
// row's payload.
template <typename Make>
HitRecords node_rows(const StoreView& db, std::span<const uint64_t> ids, Make&& make) {
  HitRecords rows;
  rows.reserve(ids.size());
  for (uint64_t id : ids) {
    NodeRef node = db.resolve_node(id);
    if (node == nullptr) continue;
    rows.push_back(HitRecord{std::string(db.slug_of(node)), make(id), id});
  }
  return rows;
}

}  // namespace

HitRecords plain_field_rows(const StoreView& db, std::span<const uint64_t> ids,
                            std::span<const std::string> items) {
  std::vector<std::string_view> names(items.begin(), items.end());
  std::string scratch;
  // Only the named members are read out of the payload bytes; a node whose
  // payload cannot be read still gives its (empty) row.
  return node_rows(db, ids, [&](uint64_t id) -> std::optional<json::Value> {
    return json::Value(node_field_values(db, id, names, scratch));
  });
}

HitRecords scored_rows(const StoreView& db, std::span<const uint64_t> ids,
                       const std::vector<std::string>* items,
                       const std::vector<std::pair<ScoreExpr, std::string>>* scores,
                       const Bm25ScoreMaps& bm25, const VectorScoreMaps& vectors) {
  static const json::Value kNull;
  bool has_scores = scores != nullptr && !scores->empty();
  return node_rows(db, ids, [&](uint64_t id) -> std::optional<json::Value> {
    std::optional<json::Value> payload = db.read_node_value(id);
    if (items == nullptr) {
      if (!has_scores) return payload;
      // Each score sees the payload's members and the scores before it.
      json::Object object;
      if (payload && payload->is_object()) object = std::move(payload->as_object());
      json::Value built(std::move(object));
      for (const auto& [expr, alias] : *scores) {
        double s = eval_score_expr(expr, id, built, db, bm25, vectors);
        put_column(built.as_object(), alias, score_value(s));
      }
      return built;
    }
    const json::Value& source = payload ? *payload : kNull;
    json::Object columns;
    for (const std::string& item : *items) {
      if (std::optional<json::Value> v = eval_projection_item(item, source))
        put_column(columns, projection_output_name(item), std::move(*v));
    }
    if (has_scores) {
      // These scores see the stored payload, not the columns.
      for (const auto& [expr, alias] : *scores)
        put_column(columns, alias, score_value(eval_score_expr(expr, id, source, db, bm25, vectors)));
    }
    return json::Value(std::move(columns));
  });
}

namespace {

// The name of the collection the plan reads, none when it names none.
std::optional<std::string> plan_collection(const StoreView& db, std::span<const Step> plan) {
  for (const Step& s : plan) {
    if (const auto* c = std::get_if<Step::Collection>(&s.kind)) {
      std::optional<std::string_view> name = db.collection_name(c->collection_hash);
      return name ? std::optional<std::string>(*name) : std::nullopt;
    }
  }
  for (const Step& s : plan) {
    const auto* eq = std::get_if<Step::WhereEq>(&s.kind);
    if (eq && eq->field == "_collection" && eq->value.is_string()) return eq->value.as_string();
  }
  return std::nullopt;
}

json::Value vector_value(std::span<const float> v) {
  json::Array out;
  out.reserve(v.size());
  for (float f : v) out.push_back(std::isfinite(f) ? json::Value(static_cast<double>(f)) : json::Value());
  return json::Value(std::move(out));
}

// Hot loop of the text rows: the node lookups of the ids a little ahead
// are prefetched (probe slot, then record); each node is probed once and
// its bytes are read in place. `write(node, text, out)` appends the row's
// text for the stored text; false: the row has no payload.
template <typename Write>
HitRecords text_rows(const StoreView& db, std::span<const uint64_t> ids, Write&& write) {
  constexpr size_t kSlotAhead = 12, kRecordAhead = 6;
  HitRecords rows;
  rows.reserve(ids.size());
  std::string scratch;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i + kSlotAhead < ids.size()) db.nodes().prefetch_slot(ids[i + kSlotAhead]);
    if (i + kRecordAhead < ids.size()) db.nodes().prefetch_record(ids[i + kRecordAhead]);
    NodeRef node = db.resolve_node(ids[i]);
    if (node == nullptr) continue;
    HitRecord& row = rows.emplace_back(HitRecord{std::string(db.slug_of(node)), std::nullopt, ids[i], std::string()});
    std::optional<std::string_view> text = db.payloads().read_json_view(node->payload_offset, node->payload_len, scratch);
    if (!write(*node, text, *row.text)) row.text.reset();
  }
  return rows;
}

}  // namespace

void attach_vector_columns(const StoreView& db, HitRecords& rows, const std::vector<std::string>* items,
                           std::span<const Step> plan) {
  std::optional<std::string> collection = plan_collection(db, plan);
  const schema::TableSchema* schema = collection ? db.schemas().find(*collection) : nullptr;
  if (schema == nullptr) return;
  std::vector<std::pair<std::string_view, const VectorStore*>> columns;
  for (const schema::FieldDef& f : schema->fields) {
    if (f.ty != schema::FieldType::Vector) continue;
    if (items && std::find(items->begin(), items->end(), f.name) == items->end()) continue;
    auto store = db.vectors().find(f.name);
    if (store != db.vectors().end()) columns.emplace_back(f.name, &store->second);
  }
  if (columns.empty()) return;
  for (HitRecord& row : rows) {
    if (row.text) {
      // A row written as text is read back only when it gains a column.
      bool gains = false;
      for (const auto& column : columns) gains = gains || column.second->find(row.node_id) != nullptr;
      if (!gains) continue;
      Result<json::Value> value = json::parse(*row.text, kDocumentMaxDepth);
      if (!value.ok()) continue;
      row.payload = std::move(value).value();
      row.text.reset();
    }
    if (!row.payload || !row.payload->is_object()) continue;
    for (const auto& [name, store] : columns) {
      if (VectorPtr v = store->find(row.node_id))
        row.payload->as_object().insert_or_assign(std::string(name), vector_value(*v));
    }
  }
}

HitRecords whole_payload_text_rows(const StoreView& db, std::span<const uint64_t> ids) {
  CompactObjectWriter writer;
  return text_rows(db, ids, [&](const NodeData&, std::optional<std::string_view> text, std::string& out) {
    if (!text) return false;
    if (writer.append(*text, out)) return true;
    // Not walkable as it stands (escaped names, say): parsed and written,
    // as the value rows do; a text that does not parse has no payload.
    Result<json::Value> value = json::parse(*text, kDocumentMaxDepth);
    if (!value.ok()) return false;
    json::write(*value, out);
    return true;
  });
}

HitRecords plain_field_text_rows(const StoreView& db, std::span<const uint64_t> ids,
                                 std::span<const std::string> items) {
  // The distinct names in ascending order, as the row object lists them.
  std::vector<std::string_view> names(items.begin(), items.end());
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::vector<std::string_view> extents(names.size());
  return text_rows(db, ids, [&](const NodeData& node, std::optional<std::string_view> text, std::string& out) {
    // A node whose payload cannot be read still gives its (empty) row.
    out += '{';
    if (text && json_member_extents(*text, names, extents, node.distinct_names)) {
      bool first = true;
      for (size_t k = 0; k < names.size(); ++k) {
        if (extents[k].empty()) continue;
        const size_t mark = out.size();
        if (!first) out += ',';
        json::write_string(names[k], out);
        out += ':';
        // A member whose bytes do not parse is left out.
        if (json_append_compact(extents[k], out)) first = false;
        else out.resize(mark);
      }
    }
    out += '}';
    return true;
  });
}

void dedup_rows_by_json(HitRecords& rows) {
  std::unordered_set<std::string> seen;
  seen.reserve(rows.size());
  size_t kept = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    // Rows are told apart by key text, so numbers of equal value (3 and
    // 3.0) make one row, the first one met.
    std::string key;
    if (rows[i].text) json::append_key_of_written(*rows[i].text, key);
    else if (rows[i].payload) json::write_key(*rows[i].payload, key);
    else key = "null";
    if (!seen.insert(std::move(key)).second) continue;
    if (kept != i) rows[kept] = std::move(rows[i]);
    ++kept;
  }
  rows.resize(kept);
}

}  // namespace quendal::query
