// What INSERT and UPDATE do to a row before it is stored, against the
// declared schema of its table: the type check of values against declared
// columns, the move of Geo-typed arrays from the vector columns back into
// the document, the UUID defaults, the generated columns, and the checks
// and conversions of vector values. Shared by the row arms and both UPDATE
// paths, so one row gets the same document whichever statement wrote it.
// Also the slug an INSERT row is stored under (TableRowSlugs).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json_value.h"
#include "schema/table_schema.h"
#include "sql/parse_error.h"
#include "sql/statement.h"

namespace quendal {
class StoreView;
struct Collection;
}

namespace quendal::executor {

// The declared-type check of a row: every declared column the document
// holds (not null) must have a JSON kind its type accepts; the first
// mismatch is InvalidValue "field '{}': expected {}, got {}". A document
// that is not an object passes.
sql::ParseStatus check_row_types(std::span<const schema::FieldDef> columns, const json::Value& doc);
// The same over assignments: each assigned field against the first column
// of its name.
sql::ParseStatus check_field_type(std::span<const schema::FieldDef> columns, const sql::Assignments& sets);

// Moves the vector columns that the schema declares Geo into `doc` as
// arrays of numbers (null for a component that is not finite).
// Requires: doc is an object.
void move_geo_columns_back(const schema::TableSchema& schema, sql::VectorColumns& vectors, json::Object& doc);
// Fills the UUID defaults of the columns the document lacks (a null
// member counts as present).
void fill_uuid_defaults(const schema::TableSchema& schema, json::Object& doc);
// Sets each generated column, in column order, to its expression's text
// over the document as it stands then.
void compute_generated_columns(const schema::TableSchema& schema, json::Object& doc);
bool has_generated_columns(const schema::TableSchema& schema);

// InvalidValue "non-finite number in vector '{field}'" when a component
// is NaN or infinite.
sql::ParseStatus check_finite_vector(std::string_view field, std::span<const float> data);

// The floats of an array of numbers (each rounded to the nearest 32-bit
// float, beyond its range an infinity); none when an element is not a
// number. An empty array gives an empty list.
std::optional<std::vector<float>> json_array_to_vector(const json::Array& elements);
// Whether some assigned value is a non-empty array of numbers.
bool any_vector_assignment(const sql::Assignments& sets);
// Refuses, with the non-finite vector message, an assigned vector with a
// component that is not finite: beyond the 32-bit range, or null (how a
// literal list and a float-list parameter hold NaN and the infinities).
sql::ParseStatus check_vector_assignments(const sql::Assignments& sets);

// Where the INSERT rows of one table go, by their `_key`. A row replaces
// the table's member whose `_key` it carries (of several, the one at
// table/key, else the first in member order), under that member's slug:
// a renamed table's members keep the slugs of the old name, so its rows
// are not at table/key. A row whose key no member carries goes to
// table/key, unless a row of another table is filed there (a table that
// took the old name of a renamed one): that row is not replaced, the
// INSERT is refused. A node of no table at table/key is replaced, as a
// put replaces it.
//
// One lookup serves the rows of one statement: the members that may hold
// another key than their slug names (StoreView::odd_key_members; all
// members, when their keys were never checked) are read once, at the
// first row that needs them, so the work follows those members and not
// the size of the table.
class TableRowSlugs {
 public:
  TableRowSlugs(const StoreView& db, std::string table);

  // Where the row written as `slug` (table/key) goes when not there: the
  // slug of the table's member filed elsewhere that carries its key. None
  // when it goes to `slug` itself (also for a slug not of that form); the
  // refusal naming both tables and the key when `slug` holds a row of
  // another table.
  sql::ParseResult<std::optional<std::string>> moved_slug(const std::string& slug);

 private:
  // The table's member whose `_key` is key; `plain` is the id of
  // table/key, `member_there` whether a member of the table is filed there.
  std::optional<uint64_t> member_with_key(std::string_view key, uint64_t plain, bool member_there);
  // Whether the member `id` of collection c holds `_key` key.
  bool carries_key(const Collection& c, uint64_t id, std::string_view key) const;
  // The member's stored `_key` when it is a string.
  std::optional<std::string> stored_key(uint64_t id) const;

  const StoreView& db_;
  std::string table_;
  uint32_t collection_ = 0;
  bool odd_read_ = false;
  std::unordered_map<std::string, std::vector<uint64_t>> odd_;  // `_key` -> its holders filed otherwise
};

// Sets the `_id` of a prepared row to `slug` when it is the slug as
// written (`written`): a row that TableRowSlugs moved to a member's slug
// keeps that member's `_id`. A row that is no JSON object is left.
void move_row_id(json::Value& doc, const std::string& written, const std::string& slug);

}  // namespace quendal::executor
