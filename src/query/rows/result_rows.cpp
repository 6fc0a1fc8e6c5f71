// Row makers of the plain path and DISTINCT.
#include "query/rows/result_rows.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <unordered_set>

#include "common/json_writer.h"
#include "lib/database.h"
#include "storage/payload_fields.h"
#include "query/exec/score_eval.h"
#include "query/exec/select_item_eval.h"

namespace quendal::query {

namespace {

json::Value score_value(double d) { return std::isfinite(d) ? json::Value(d) : json::Value(); }

// One row per id whose node exists, in id order; `make(id)` gives the
// row's payload.
template <typename Make>
HitRecords node_rows(const Database& db, std::span<const uint64_t> ids, Make&& make) {
  HitRecords rows;
  rows.reserve(ids.size());
  for (uint64_t id : ids) {
    const NodeData* node = db.resolve_node(id);
    if (node == nullptr) continue;
    rows.push_back(HitRecord{std::string(node->slug()), make(id), id});
  }
  return rows;
}

}  // namespace

HitRecords plain_field_rows(const Database& db, std::span<const uint64_t> ids,
                            std::span<const std::string> items) {
  std::vector<std::string_view> names(items.begin(), items.end());
  std::string scratch;
  // Only the named members are read out of the payload bytes; a node whose
  // payload cannot be read still gives its (empty) row.
  return node_rows(db, ids, [&](uint64_t id) -> std::optional<json::Value> {
    return json::Value(node_field_values(db, id, names, scratch));
  });
}

HitRecords scored_rows(const Database& db, std::span<const uint64_t> ids,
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
std::optional<std::string> plan_collection(const Database& db, std::span<const Step> plan) {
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

json::Value vector_value(const std::vector<float>& v) {
  json::Array out;
  out.reserve(v.size());
  for (float f : v) out.push_back(std::isfinite(f) ? json::Value(static_cast<double>(f)) : json::Value());
  return json::Value(std::move(out));
}

}  // namespace

void attach_vector_columns(const Database& db, HitRecords& rows, const std::vector<std::string>* items,
                           std::span<const Step> plan) {
  std::optional<std::string> collection = plan_collection(db, plan);
  const schema::TableSchema* schema = collection ? db.schemas.find(*collection) : nullptr;
  if (schema == nullptr) return;
  std::vector<std::pair<std::string_view, const VectorStore*>> columns;
  for (const schema::FieldDef& f : schema->fields) {
    if (f.ty != schema::FieldType::Vector) continue;
    if (items && std::find(items->begin(), items->end(), f.name) == items->end()) continue;
    auto store = db.vectors.find(f.name);
    if (store != db.vectors.end()) columns.emplace_back(f.name, &store->second);
  }
  if (columns.empty()) return;
  for (HitRecord& row : rows) {
    if (!row.payload || !row.payload->is_object()) continue;
    for (const auto& [name, store] : columns) {
      if (const std::vector<float>* v = store->find(row.node_id))
        row.payload->as_object().insert_or_assign(std::string(name), vector_value(*v));
    }
  }
}

void dedup_rows_by_json(HitRecords& rows) {
  std::unordered_set<std::string> seen;
  seen.reserve(rows.size());
  size_t kept = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    std::string text = rows[i].payload ? json::to_string(*rows[i].payload) : std::string("null");
    if (!seen.insert(std::move(text)).second) continue;
    if (kept != i) rows[kept] = std::move(rows[i]);
    ++kept;
  }
  rows.resize(kept);
}

}  // namespace quendal::query
