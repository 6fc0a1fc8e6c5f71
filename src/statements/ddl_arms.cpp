// The arms of CREATE INDEX, REINDEX, DROP INDEX, DROP TABLE, ALTER TABLE
// and CREATE / REFRESH MATERIALIZED VIEW, with the replay of their log
// entries. Each arm checks what it must, appends its entry where the
// statement's contract puts it (CREATE INDEX, DROP TABLE and ALTER TABLE
// before the change, DROP INDEX after a removal only; REINDEX and the
// views log nothing of their own, except a declaration REINDEX or
// autoindex adds, which is logged as CREATE INDEX so that it survives a
// reopen) and returns the rows affected. The work itself is the
// Database's: build_index and drop_index (index_declarations.cpp),
// drop_table (collection_drop.cpp), alter_table (alter_table.cpp) and
// build_materialized_view (views.cpp).
#include <algorithm>
#include <optional>

#include "common/hash.h"
#include "lib/database.h"
#include "schema/schema_json.h"
#include "schema/schema_map.h"
#include "sql/query_entry.h"
#include "statements/alter_table.h"
#include "statements/statement_arms.h"
#include "statements/views.h"

namespace quendal::executor {
namespace {

using sql::IndexKind;

constexpr size_t kMaxIndexName = 0xFFFF;

sql::ParseError invalid(std::string text) { return sql::InvalidValueError{std::move(text)}; }

// The index files hold names and field counts in 16-bit lengths.
sql::ParseStatus check_index_names(std::string_view table, IndexKind kind, const std::vector<std::string>& fields) {
  bool text_kind = kind == IndexKind::Gin || kind == IndexKind::Bm25 || kind == IndexKind::Search;
  if (!text_kind) return {};
  for (const std::string& f : fields)
    if (f.size() > kMaxIndexName) return invalid("field name longer than 65535 bytes");
  if (kind == IndexKind::Search) {
    if (table.size() > kMaxIndexName) return invalid("collection name longer than 65535 bytes");
    if (fields.size() > kMaxIndexName) return invalid("more than 65535 fields in one search index");
  }
  return {};
}

sql::ParseStatus log_create_index(Database& db, std::string_view table, IndexKind kind,
                                  const std::vector<std::string>& fields) {
  Status logged = db.wal_append(WalCreateIndex{table, index_method_name(kind), fields});
  if (!logged.ok()) return invalid(logged.error().message);
  return {};
}

// Whether the table's schema already declares every field with the kind
// (search: a declaration of exactly this field list).
bool is_declared(const Database& db, std::string_view table, IndexKind kind, const std::vector<std::string>& fields) {
  const schema::TableSchema* s = db.view().schemas().find(table);
  if (s == nullptr) return false;
  const schema::IndexHint& h = s->indexes;
  const std::vector<std::string>* list = nullptr;
  switch (kind) {
    case IndexKind::Btree: list = &h.range; break;
    case IndexKind::Hash: list = &h.hash; break;
    case IndexKind::Gin: list = &h.fulltext; break;
    case IndexKind::Gist: list = &h.fulltext; break;
    case IndexKind::Bm25: list = &h.bm25; break;
    case IndexKind::Spatial: list = &h.spatial; break;
    case IndexKind::Hnsw: list = &h.vector; break;
    case IndexKind::Search: return std::find(h.search.begin(), h.search.end(), fields) != h.search.end();
  }
  return std::all_of(fields.begin(), fields.end(),
                     [&](const std::string& f) { return schema::string_list_contains(f, *list); });
}

}  // namespace

Rows run_create_index(Database& db, sql::stmt::CreateIndex&& s) {
  QD_TRY(check_index_names(s.table, s.kind, s.fields));
  QD_TRY(log_create_index(db, s.table, s.kind, s.fields));
  db.build_index(s.table, s.kind, s.fields);
  return uint64_t{1};
}

Rows run_reindex(Database& db, sql::stmt::Reindex&& s) {
  QD_TRY(check_index_names(s.table, s.kind, s.fields));
  // A declaration that only REINDEX made would not survive a reopen.
  if (!is_declared(db, s.table, s.kind, s.fields)) QD_TRY(log_create_index(db, s.table, s.kind, s.fields));
  db.build_index(s.table, s.kind, s.fields);
  return uint64_t{1};
}

Rows run_drop_index(Database& db, sql::stmt::DropIndex&& s) {
  db.check_writable();
  if (!db.drop_index(s.table, s.kind, s.field)) {
    if (s.if_exists) return uint64_t{0};
    return invalid("index on '" + s.field + "' does not exist for table '" + s.table + "'");
  }
  Status logged = db.wal_append(WalDropIndex{s.table, index_method_name(s.kind), s.field});
  if (!logged.ok()) return invalid(logged.error().message);
  return uint64_t{1};
}

Rows run_drop_table(Database& db, sql::stmt::DropTable&& s) {
  if (!db.table_exists(s.name)) {
    if (s.if_exists) return uint64_t{0};
    return invalid("table '" + s.name + "' does not exist");
  }
  // A paged handle takes the compacted edges of the members over first, so
  // that a take-over that fails leaves the table and the log as they were.
  Status logged;
  for (NodeId id : db.find_member_list(seahash(s.name)).value_or(std::vector<NodeId>{})) {
    logged = db.ready_for_remove(id);
    if (!logged.ok()) break;
  }
  if (logged.ok()) logged = db.wal_append(WalDropTable{s.name});
  if (!logged.ok()) return invalid(logged.error().message);
  return db.drop_table(s.name);
}

Rows run_alter_table(Database& db, sql::stmt::AlterTable&& s) {
  QD_TRY(check_reserved_columns(s.op));
  std::string op_json = schema::alter_op_to_json(s.op);
  Status logged = db.wal_append(WalAlterTable{s.table, op_json});
  if (!logged.ok()) return invalid(logged.error().message);
  return db.alter_table(s.table, s.op);
}

Rows run_create_materialized_view(Database& db, sql::stmt::CreateMaterializedView&& s) {
  // A view never overwrites or empties a real table: only a view may be
  // replaced under its own name.
  if (find_materialized_view(db.materialized_views(), s.name) == nullptr && db.table_exists(s.name))
    return invalid("materialized view name '" + s.name + "' is an existing table");
  std::string source = sql::find_match_source(s.query).value_or("");
  db.define_materialized_view(s.name, MaterializedView{s.query, s.autoindex, source});
  QD_ASSIGN_OR_RETURN(uint64_t stored, db.build_materialized_view(s.name, s.query, source));
  if (s.autoindex) autoindex_view(db, s.name, source);
  return stored;
}

Rows run_refresh_materialized_view(Database& db, sql::stmt::RefreshMaterializedView&& s) {
  const MaterializedView* view = find_materialized_view(db.materialized_views(), s.name);
  if (view == nullptr) return invalid("no materialized view named '" + s.name + "'");
  std::string query = view->query;
  std::string source = view->source;
  Status cleared = db.clear_collection(s.name);
  if (!cleared.ok()) return invalid(cleared.error().message);
  return db.build_materialized_view(s.name, query, source);
}


// ---- Replay

namespace {

// The kind of a logged method text: exactly one of the lower-case words.
std::optional<IndexKind> logged_kind(std::string_view method) {
  for (int i = 0; i < sql::kIndexKindCount; ++i) {
    auto kind = static_cast<IndexKind>(i);
    if (method == index_method_name(kind)) return kind;
  }
  return std::nullopt;
}

}  // namespace

void replay_create_index(Database& db, const BasicWalCreateIndex<WalOwned>& e) {
  if (auto kind = logged_kind(e.method)) db.build_index(e.collection, *kind, e.fields);
}

void replay_drop_table(Database& db, const BasicWalDropTable<WalOwned>& e) { (void)db.drop_table(e.collection); }

void replay_drop_index(Database& db, const BasicWalDropIndex<WalOwned>& e) {
  if (auto kind = logged_kind(e.method)) (void)db.drop_index(e.collection, *kind, e.field);
}

void replay_alter_table(Database& db, const BasicWalAlterTable<WalOwned>& e) {
  Result<schema::AlterTableOp> op = schema::deserialize_alter_table_op(e.op_json);
  if (op.ok()) (void)db.alter_table(e.collection, *op);
}

}  // namespace quendal::executor
