// Row preparation against a schema; see row_prepare.h.
#include "statements/row_prepare.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/hash.h"
#include "common/json_writer.h"
#include "scalar/uuid.h"
#include "schema/gen_expr.h"
#include "sql/literals.h"
#include "storage/collections.h"
#include "storage/payload_fields.h"
#include "storage/store_view.h"

namespace quendal::executor {

namespace {

using schema::FieldType;

// Whether a value of this JSON kind suits the column type.
bool accepts(FieldType type, const json::Value& v) {
  // Only the JSON kind is compared, never the content: any string passes for Timestamptz, and an
  // array passes for Geo whatever its length. The sole caller, check_value, lets null through
  // before asking.
  switch (type) {
    case FieldType::Text: return v.is_string();
    case FieldType::Integer: return v.is_number();
    case FieldType::Real: return v.is_number();
    case FieldType::Bool: return v.is_bool();
    case FieldType::Timestamptz: return v.is_number() || v.is_string();
    case FieldType::Geo: return v.is_array() || v.is_object();
    case FieldType::Vector: return v.is_array();
    case FieldType::Json: return true;
  }
  return true;
}

// Null suits every column type here, so a declared type never makes a column mandatory. The
// message prints the refused value as JSON text, so a string appears in its quotes.
sql::ParseStatus check_value(const schema::FieldDef& column, const json::Value& v) {
  if (v.is_null() || accepts(column.ty, v)) return {};
  return sql::InvalidValueError{"field '" + column.name + "': expected " +
                                std::string(schema::field_type_name(column.ty)) + ", got " +
                                json::to_string(v)};
}

// The result points into `schema.fields`, so it must not outlive the schema or a change to that
// list.
const schema::FieldDef* column_named(const schema::TableSchema& schema, std::string_view name) {
  for (const schema::FieldDef& f : schema.fields)
    if (f.name == name) return &f;
  return nullptr;
}

}  // namespace

sql::ParseStatus check_row_types(std::span<const schema::FieldDef> columns, const json::Value& doc) {
  if (!doc.is_object()) return {};
  for (const schema::FieldDef& column : columns) {
    // A declared column that the document lacks is passed over, and members with no declared
    // column are never looked at.
    const json::Value* v = doc.find(column.name);
    if (v) QD_TRY(check_value(column, *v));
  }
  return {};
}

sql::ParseStatus check_field_type(std::span<const schema::FieldDef> columns, const sql::Assignments& sets) {
  for (const auto& [field, value] : sets) {
    for (const schema::FieldDef& column : columns) {
      if (column.name != field) continue;
      QD_TRY(check_value(column, value));
      // Stopping at the first column of the name keeps a later duplicate from being checked too. A
      // field that matches no column passes unchecked.
      break;
    }
  }
  return {};
}

void move_geo_columns_back(const schema::TableSchema& schema, sql::VectorColumns& vectors, json::Object& doc) {
  auto geo = [&](const std::string& name) {
    const schema::FieldDef* column = column_named(schema, name);
    return column && column->ty == FieldType::Geo;
  };
  // The predicate does the move itself and returns true to drop the entry. In prepare_row this
  // runs before the caller's check_vectors, so a Geo component that is not finite becomes null
  // instead of refusing the row: {1.5, inf} is written as [1.5, null].
  std::erase_if(vectors, [&](auto& entry) {
    if (!geo(entry.first)) return false;
    json::Array numbers;
    numbers.reserve(entry.second.size());
    for (float f : entry.second)
      numbers.push_back(std::isfinite(f) ? json::Value(static_cast<double>(f)) : json::Value(nullptr));
    doc.insert_or_assign(entry.first, json::Value(std::move(numbers)));
    return true;
  });
}

void fill_uuid_defaults(const schema::TableSchema& schema, json::Object& doc) {
  for (const schema::FieldDef& column : schema.fields) {
    // Testing presence first keeps a value the statement gave, even null. When a column has both
    // defaults the uuid4 one wins; the uuid5 text is computed from the column's fixed pair, so
    // rows that lack the column get the same value.
    if (doc.contains(column.name)) continue;
    if (column.default_uuid4)
      doc.insert_or_assign(column.name, json::Value(uuid4_text()));
    else if (column.default_uuid5)
      doc.insert_or_assign(column.name,
                           json::Value(uuid5_text(column.default_uuid5->first, column.default_uuid5->second)));
  }
}

// A value the statement supplied for a generated column is overwritten. An expression sees the new
// values of generated columns declared before its own, but not of those after it, so column order
// matters. prepare_row fills the UUID defaults first, so expressions can read them.
void compute_generated_columns(const schema::TableSchema& schema, json::Object& doc) {
  for (const schema::FieldDef& column : schema.fields)
    if (column.generated) doc.insert_or_assign(column.name, json::Value(eval_gen_expr(*column.generated, doc)));
}

bool has_generated_columns(const schema::TableSchema& schema) {
  for (const schema::FieldDef& column : schema.fields)
    if (column.generated) return true;
  return false;
}

sql::ParseStatus check_finite_vector(std::string_view field, std::span<const float> data) {
  for (float f : data)
    if (!std::isfinite(f))
      return sql::InvalidValueError{"non-finite number in vector '" + std::string(field) + "'"};
  return {};
}

std::optional<std::vector<float>> json_array_to_vector(const json::Array& elements) {
  std::vector<float> out;
  out.reserve(elements.size());
  for (const json::Value& v : elements) {
    // One element that is not a number drops the whole conversion, so a caller never gets a
    // shortened vector.
    std::optional<double> d = v.is_number() ? v.as_f64() : std::nullopt;
    if (!d) return std::nullopt;
    out.push_back(sql::to_f32(*d));
  }
  return out;
}

bool any_vector_assignment(const sql::Assignments& sets) {
  for (const auto& [field, value] : sets)
    if (value.is_array() && !value.as_array().empty() && json_array_to_vector(value.as_array())) return true;
  return false;
}

sql::ParseStatus check_vector_assignments(const sql::Assignments& sets) {
  for (const auto& [field, value] : sets) {
    // Empty arrays are skipped because json_array_to_vector would turn them into an empty list,
    // which counts as a successful conversion.
    if (!value.is_array() || value.as_array().empty()) continue;
    bool numbers_or_null = true, has_null = false;
    for (const json::Value& item : value.as_array()) {
      has_null |= item.is_null();
      numbers_or_null &= item.is_null() || item.is_number();
    }
    // An array holding anything besides numbers and nulls is ordinary JSON, not a vector: [1, "a"]
    // passes, while [1, null] goes on and is refused.
    if (!numbers_or_null) continue;
    // The one-element NaN vector exists only to get the same error message that a real non-finite
    // component gives.
    if (has_null) return check_finite_vector(field, std::vector<float>{std::numeric_limits<float>::quiet_NaN()});
    if (std::optional<std::vector<float>> v = json_array_to_vector(value.as_array()))
      QD_TRY(check_finite_vector(field, *v));
  }
  return {};
}

// `collection_` is computed from the member `table_`, since the parameter has been moved from by
// then; this relies on `table_` being declared before `collection_`. The view is held by reference
// and must outlive this object.
TableRowSlugs::TableRowSlugs(const StoreView& db, std::string table)
    : db_(db), table_(std::move(table)), collection_(db.collections().find(seahash(table_))) {}

sql::ParseResult<std::optional<std::string>> TableRowSlugs::moved_slug(const std::string& slug) {
  const std::string_view written(slug);
  // The length test comes first so that reading the character after the table name stays in
  // bounds. For table `t`, the slug `t/7` gives key `7`, while `t` and `u/7` return none.
  if (written.size() <= table_.size() || !written.starts_with(table_) || written[table_.size()] != '/')
    return std::optional<std::string>();
  const std::string_view key = written.substr(table_.size() + 1);
  const uint64_t plain = seahash(slug);
  const NodeRef there = db_.resolve_node(plain);
  // Without the kNoCollection test, a node of no table would pass for a member whenever the table
  // itself has no collection.
  const bool member_there = there && collection_ != kNoCollection && there->collection == collection_;
  if (std::optional<uint64_t> member = member_with_key(key, plain, member_there)) {
    if (*member == plain) return std::optional<std::string>();
    // For example, if a renamed table `t` still files its member at `old/7`, a row written as
    // `t/7` is sent to `old/7`.
    return std::optional<std::string>(db_.slug_of(db_.resolve_node(*member)));
  }
  // Another slug under the same id is the store's collision to report.
  if (!there || there->collection == kNoCollection || member_there || db_.slug_of(there) != written)
    return std::optional<std::string>();
  // Reached only when the node at this exact slug belongs to another collection and no member of
  // this table carries the key.
  const std::string other(db_.collection_of(*there));
  return sql::InvalidValueError{"INSERT INTO " + table_ + ": key '" + std::string(key) + "' is held by '" + slug +
                                "', a row of table '" + other + "'"};
}

std::optional<uint64_t> TableRowSlugs::member_with_key(std::string_view key, uint64_t plain, bool member_there) {
  if (collection_ == kNoCollection) return std::nullopt;
  // With exact key lookup the node at table/key settles the answer, and no stored key is read.
  if (db_.key_lookup_exact(collection_)) return member_there ? std::optional<uint64_t>(plain) : std::nullopt;
  const Collection& c = db_.collections().at(collection_);
  // Of several members with one `_key`, the one at table/key is the row,
  // then the first in member order: every handle lists the members in
  // that order, so each picks the same one.
  if (member_there && carries_key(c, plain, key)) return plain;
  if (!odd_read_) {
    // Any other holder is filed otherwise than table/key: only those are
    // read, unless the members' keys were never checked.
    odd_read_ = true;
    // An absent list differs from an empty one: absent falls back to reading every member, empty
    // means there is nothing to read.
    std::optional<std::vector<uint64_t>> ids = db_.odd_key_members(collection_);
    if (!ids) ids = db_.collection_members(c.hash);
    for (uint64_t id : ids.value_or(std::vector<uint64_t>{}))
      if (std::optional<std::string> k = stored_key(id)) odd_[std::move(*k)].push_back(id);
  }
  auto it = odd_.find(std::string(key));
  if (it == odd_.end()) return std::nullopt;
  // `odd_` keeps ids from the first read, so each is resolved again and dropped if it no longer
  // belongs to this table.
  std::vector<uint64_t> holders;
  for (uint64_t id : it->second) {
    NodeRef member = db_.resolve_node(id);
    if (member && member->collection == collection_) holders.push_back(id);
  }
  if (holders.empty()) return std::nullopt;
  if (holders.size() == 1) return holders[0];
  const std::vector<uint64_t> ranks = db_.member_ranks(holders);
  // `ranks` runs parallel to `holders`, so the position of the smallest rank picks the holder:
  // ranks {9, 4, 6} choose holders[1].
  return holders[std::min_element(ranks.begin(), ranks.end()) - ranks.begin()];
}

// A member whose key was checked when it was filed carries the key of its
// slug unless it is odd; an unchecked one is read.
bool TableRowSlugs::carries_key(const Collection& c, uint64_t id, std::string_view key) const {
  if (!c.keys_unchecked) return !c.odd_keys.contains(id);
  // A member without a string `_key` yields an empty optional, which equals no key, not even an
  // empty one.
  return stored_key(id) == key;
}

std::optional<std::string> TableRowSlugs::stored_key(uint64_t id) const {
  const std::string_view names[] = {"_key"};
  std::string scratch;
  json::Object members = node_field_values(db_, id, names, scratch);
  auto found = members.find("_key");
  if (found == members.end() || !found->second.is_string()) return std::nullopt;
  return found->second.as_string();
}

void move_row_id(json::Value& doc, const std::string& written, const std::string& slug) {
  if (!doc.is_object()) return;
  json::Object& members = doc.as_object();
  auto id = members.find("_id");
  // An `_id` that differs from the written slug is kept as it is. Both INSERT paths call this
  // before overwriting their slug, because the comparison needs the old one.
  if (id != members.end() && id->second.is_string() && id->second.as_string() == written) id->second = json::Value(slug);
}

}  // namespace quendal::executor
