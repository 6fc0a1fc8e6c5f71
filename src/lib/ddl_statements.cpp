// The index, table and view arms of the statement executor; see
// ddl_statements.h.
#include "lib/ddl_statements.h"

#include <algorithm>

#include "lib/alter_table.h"
#include "lib/database.h"
#include "lib/views.h"
#include "schema/schema_json.h"
#include "sql/query_entry.h"

namespace quendal {
namespace {

using sql::IndexKind;

// The largest value a 16-bit length can hold. The checks below compare with `>`, so 65535 passes
// and 65536 is refused, for name bytes and for the field count alike.
constexpr size_t kMaxIndexName = 0xFFFF;

sql::ParseError invalid(std::string text) { return sql::InvalidValueError{std::move(text)}; }

// The index files hold names and field counts in 16-bit lengths.
sql::ParseStatus check_index_names(std::string_view table, IndexKind kind, const std::vector<std::string>& fields) {
  // Btree, Hash, Gist, Spatial and Hnsw leave at the next line with no length checked.
  bool text_kind = kind == IndexKind::Gin || kind == IndexKind::Bm25 || kind == IndexKind::Search;
  if (!text_kind) return {};
  for (const std::string& f : fields)
    if (f.size() > kMaxIndexName) return invalid("field name longer than 65535 bytes");
  // Only a search index has its table name and its number of fields checked as well.
  if (kind == IndexKind::Search) {
    if (table.size() > kMaxIndexName) return invalid("collection name longer than 65535 bytes");
    if (fields.size() > kMaxIndexName) return invalid("more than 65535 fields in one search index");
  }
  return {};
}

// A failed append comes back as a statement error, so callers that wrap this in QD_TRY stop before
// they build the index.
sql::ParseStatus log_create_index(Database& db, std::string_view table, IndexKind kind,
                                  const std::vector<std::string>& fields) {
  Status logged = db.wal_append(WalCreateIndex{table, sql::index_kind_word(kind), fields});
  if (!logged.ok()) return invalid(logged.error().message);
  return {};
}

// Whether the table's schema already declares every field with the kind
// (search: a declaration of exactly this field list).
bool is_declared(const Database& db, std::string_view table, IndexKind kind, const std::vector<std::string>& fields) {
  const schema::TableSchema* s = db.schemas.find(table);
  // A table without a schema declares nothing, so REINDEX logs its declaration.
  if (s == nullptr) return false;
  const schema::IndexHint& h = s->indexes;
  const std::vector<std::string>* list = nullptr;
  switch (kind) {
    case IndexKind::Btree: list = &h.range; break;
    case IndexKind::Hash: list = &h.hash; break;
    case IndexKind::Gin: list = &h.fulltext; break;
    // Gin and Gist share one list: a field declared through either counts as declared for both.
    case IndexKind::Gist: list = &h.fulltext; break;
    case IndexKind::Bm25: list = &h.bm25; break;
    case IndexKind::Spatial: list = &h.spatial; break;
    case IndexKind::Hnsw: list = &h.vector; break;
    // The whole list is compared, order included: a declared (a, b) matches neither (b, a) nor
    // (a).
    case IndexKind::Search: return std::find(h.search.begin(), h.search.end(), fields) != h.search.end();
  }
  // One missing field is enough for false: with only `a` in the list, (a, b) is undeclared and
  // REINDEX logs both fields.
  return std::all_of(fields.begin(), fields.end(),
                     [&](const std::string& f) { return schema::string_list_contains(f, *list); });
}

}  // namespace

sql::ParseResult<uint64_t> run_create_index(Database& db, const sql::stmt::CreateIndex& s) {
  QD_TRY(check_index_names(s.table, s.kind, s.fields));
  QD_TRY(log_create_index(db, s.table, s.kind, s.fields));
  db.build_index(s.table, s.kind, s.fields);
  return uint64_t{1};
}

sql::ParseResult<uint64_t> run_reindex(Database& db, const sql::stmt::Reindex& s) {
  QD_TRY(check_index_names(s.table, s.kind, s.fields));
  // A declaration that only REINDEX made would not survive a reopen.
  if (!is_declared(db, s.table, s.kind, s.fields)) QD_TRY(log_create_index(db, s.table, s.kind, s.fields));
  // Runs for a declared index too; only the log entry depends on is_declared.
  db.build_index(s.table, s.kind, s.fields);
  return uint64_t{1};
}

sql::ParseResult<uint64_t> run_drop_index(Database& db, const sql::stmt::DropIndex& s) {
  db.check_writable();
  // The removal doubles as the existence test, so it has to precede the append: when it returns
  // false, nothing is logged, with or without IF EXISTS.
  if (!db.drop_index(s.table, s.kind, s.field)) {
    if (s.if_exists) return uint64_t{0};
    return invalid("index on '" + s.field + "' does not exist for table '" + s.table + "'");
  }
  Status logged = db.wal_append(WalDropIndex{s.table, sql::index_kind_word(s.kind), s.field});
  if (!logged.ok()) return invalid(logged.error().message);
  return uint64_t{1};
}

sql::ParseResult<uint64_t> run_drop_table(Database& db, const sql::stmt::DropTable& s) {
  // Tested before the append, so that dropping a missing table leaves no log entry.
  if (!db.table_exists(s.name)) {
    if (s.if_exists) return uint64_t{0};
    return invalid("table '" + s.name + "' does not exist");
  }
  Status logged = db.wal_append(WalDropTable{s.name});
  if (!logged.ok()) return invalid(logged.error().message);
  return db.drop_table(s.name);
}

sql::ParseResult<uint64_t> run_alter_table(Database& db, const sql::stmt::AlterTable& s) {
  // Comes before the append, so a refused column name never reaches the log.
  QD_TRY(check_reserved_columns(s.op));
  std::string op_json = schema::alter_op_to_json(s.op);
  Status logged = db.wal_append(WalAlterTable{s.table, op_json});
  if (!logged.ok()) return invalid(logged.error().message);
  return db.alter_table(s.table, s.op);
}

sql::ParseResult<uint64_t> run_create_view(Database& db, const sql::stmt::CreateMaterializedView& s) {
  // A view never overwrites or empties a real table: only a view may be
  // replaced under its own name.
  if (find_materialized_view(db.views, s.name) == nullptr && db.table_exists(s.name))
    return invalid("materialized view name '" + s.name + "' is an existing table");
  std::string source = sql::find_match_source(s.query).value_or("");
  // Repeating CREATE for an existing view replaces its query, autoindex flag and source together.
  // The source is kept so that a refresh need not derive it again.
  db.views.insert_or_assign(s.name, MaterializedView{s.query, s.autoindex, source});
  QD_ASSIGN_OR_RETURN(uint64_t stored, db.build_materialized_view(s.name, s.query, source));
  // Reached only when the build succeeded, as a failed one has already returned its error.
  if (s.autoindex) autoindex_view(db, s.name, source);
  return stored;
}

sql::ParseResult<uint64_t> run_refresh_view(Database& db, const sql::stmt::RefreshMaterializedView& s) {
  const MaterializedView* view = find_materialized_view(db.views, s.name);
  if (view == nullptr) return invalid("no materialized view named '" + s.name + "'");
  // Copied because `view` points into db.views, while the calls below receive the whole Database
  // and could change that entry.
  std::string query = view->query;
  std::string source = view->source;
  // Old rows go first, so that those the query no longer yields do not linger; if clearing fails,
  // nothing is rebuilt.
  Status cleared = db.clear_collection(s.name);
  if (!cleared.ok()) return invalid(cleared.error().message);
  return db.build_materialized_view(s.name, query, source);
}

}  // namespace quendal
