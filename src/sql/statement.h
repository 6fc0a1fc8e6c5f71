// Statement, one parsed SQL statement that is not a query: row and edge
// writes, DDL, views, index upkeep, COMPACT, the log settings and the
// transaction words. The parser binds every $n while it reads, so a
// Statement owns all its texts, lists and values and holds no placeholder;
// the executor can run it without looking back at the text.
//
// The 23 kinds are numbered by their position in Statement::Kind, which the
// executor dispatches on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/json_value.h"
#include "query/plan/step.h"
#include "schema/alter_table_op.h"
#include "schema/table_schema.h"

namespace quendal::sql {

// The index kinds named after USING, in their fixed order.
enum class IndexKind : uint8_t { Btree, Hash, Gin, Gist, Bm25, Spatial, Hnsw, Search };

inline constexpr int kIndexKindCount = 8;

// "btree", "hash", ..., "search": the method text of the index log entries.
std::string_view index_kind_word(IndexKind kind);

// (column, its numbers as 32-bit floats): the vector columns of a row.
using VectorColumns = std::vector<std::pair<std::string, std::vector<float>>>;
// (name, value) in written order; a name written twice occurs twice.
using Assignments = std::vector<std::pair<std::string, json::Value>>;

// One row of INSERT: its slug ("" without a `_key` column), its payload as
// compact JSON text, and its vector columns, which the payload leaves out.
struct InsertRow {
  std::string slug;
  std::string payload;
  VectorColumns vectors;
};

// One edge to create; props is the compact text of a non-empty map.
struct EdgeSpec {
  std::string from;
  std::string to;
  std::string edge_type;
  std::optional<std::string> props;
};

// The edges to remove; props is present whenever braces were written.
struct EdgeMatch {
  std::string from;
  std::string to;
  std::string edge_type;
  std::optional<json::Object> props;
};

// A WHERE that names one `_key` of collection C: the plan starts at the
// node C/key, which is the answer only when it is a member of C and no
// member of C is filed under another slug; the executor checks both
// against the database before it runs the plan.
struct WhereKey {
  std::string collection;
  std::string key;
};

namespace stmt {

struct InsertOne {  // 0
  std::string collection;
  std::string slug;
  std::string payload;
  VectorColumns vectors;
};
struct Delete {  // 1
  std::vector<query::Step> steps;
  std::optional<WhereKey> key_lookup;  // present when steps start at One
};
struct Update {  // 2
  std::vector<query::Step> steps;
  Assignments assignments;
  std::optional<WhereKey> key_lookup;  // present when steps start at One
};
struct InsertMany {  // 3
  std::string collection;
  std::vector<InsertRow> rows;
};
struct InsertEdge {  // 4
  std::vector<EdgeSpec> edges;
};
struct DeleteEdge {  // 5
  std::vector<EdgeMatch> edges;
};
struct UpdateEdge {  // 6
  std::string from;
  std::string to;
  std::string edge_type;
  Assignments sets;
  // The pattern's map and the WHERE equalities: which edges change.
  std::optional<json::Object> props;
};
struct MatchInsert {  // 7
  std::vector<query::Step> steps;
  std::string target;
  std::string edge_type;
  std::optional<std::string> props;
};
struct CreateTable {  // 8
  std::string name;
  schema::TableSchema schema;
};
struct CreateIndex {  // 9
  std::string table;
  std::vector<std::string> fields;  // at least one, in written order
  std::optional<std::string> name;
  IndexKind kind = IndexKind::Btree;
};
struct CreateMaterializedView {  // 10
  std::string name;
  std::string query;  // not parsed here
  bool autoindex = false;
};
struct RefreshMaterializedView {  // 11
  std::string name;
};
struct DropTable {  // 12
  std::string name;
  bool if_exists = false;
};
struct DropIndex {  // 13
  std::string table;
  std::string field;
  bool if_exists = false;
  IndexKind kind = IndexKind::Btree;
};
struct AlterTable {  // 14
  std::string table;
  schema::AlterTableOp op;
};
struct Reindex {  // 15
  std::string table;
  std::vector<std::string> fields;  // at least one
  IndexKind kind = IndexKind::Btree;
};
struct Begin {};     // 16
struct Commit {};    // 17
struct Rollback {};  // 18
struct Compact {};   // 19
struct SetWalFormat {  // 20
  bool binary = false;
};
struct SetWalMode {  // 21
  bool logical = false;
};
struct SetWalSync {  // 22: 0 full, 1 barrier, 2 os
  uint8_t mode = 0;
};

}  // namespace stmt

struct Statement {
  using Kind =
      std::variant<stmt::InsertOne, stmt::Delete, stmt::Update, stmt::InsertMany, stmt::InsertEdge,
                   stmt::DeleteEdge, stmt::UpdateEdge, stmt::MatchInsert, stmt::CreateTable,
                   stmt::CreateIndex, stmt::CreateMaterializedView, stmt::RefreshMaterializedView,
                   stmt::DropTable, stmt::DropIndex, stmt::AlterTable, stmt::Reindex, stmt::Begin,
                   stmt::Commit, stmt::Rollback, stmt::Compact, stmt::SetWalFormat, stmt::SetWalMode,
                   stmt::SetWalSync>;
  Kind kind;
};

}  // namespace quendal::sql
