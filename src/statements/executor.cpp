// The statement entry and the dispatch over the 23 kinds; see executor.h.
#include "statements/executor.h"

#include <variant>

#include "common/json_writer.h"
#include "lib/checked_read.h"
#include "lib/database.h"
#include "lib/session.h"
#include "lib/statement_log.h"
#include "persist/database_open.h"
#include "persist/overlay_statements.h"
#include "sql/statement_parser.h"
#include "statements/statement_arms.h"
#include "storage/payload_store.h"

namespace quendal::executor {

namespace {

// Kinds 0 to 15 are queued while a transaction is open; the transaction
// words, COMPACT and SET run at once.
bool is_queueable(const sql::Statement& s) {
  return s.kind.index() <= sql::Statement::Kind(sql::stmt::Reindex{}).index();
}

// One named arm per kind. The DDL arms (CREATE INDEX, the views, DROP,
// ALTER TABLE, REINDEX) live in ddl_arms.cpp.
struct Dispatch {
  Database& db;
  Rows operator()(sql::stmt::InsertOne& s) const { return run_insert_one(db, std::move(s)); }
  Rows operator()(sql::stmt::Delete& s) const { return run_delete(db, std::move(s)); }
  Rows operator()(sql::stmt::Update& s) const { return run_update(db, std::move(s)); }
  Rows operator()(sql::stmt::InsertMany& s) const { return run_insert_many(db, std::move(s)); }
  Rows operator()(sql::stmt::InsertEdge& s) const { return run_insert_edge(db, std::move(s)); }
  Rows operator()(sql::stmt::DeleteEdge& s) const { return run_delete_edge(db, std::move(s)); }
  Rows operator()(sql::stmt::UpdateEdge& s) const { return run_update_edge(db, std::move(s)); }
  Rows operator()(sql::stmt::MatchInsert& s) const { return run_match_insert(db, std::move(s)); }
  Rows operator()(sql::stmt::CreateTable& s) const { return run_create_table(db, std::move(s)); }
  Rows operator()(sql::stmt::CreateIndex& s) const { return run_create_index(db, std::move(s)); }
  Rows operator()(sql::stmt::CreateMaterializedView& s) const {
    return run_create_materialized_view(db, std::move(s));
  }
  Rows operator()(sql::stmt::RefreshMaterializedView& s) const {
    return run_refresh_materialized_view(db, std::move(s));
  }
  Rows operator()(sql::stmt::DropTable& s) const { return run_drop_table(db, std::move(s)); }
  Rows operator()(sql::stmt::DropIndex& s) const { return run_drop_index(db, std::move(s)); }
  Rows operator()(sql::stmt::AlterTable& s) const { return run_alter_table(db, std::move(s)); }
  Rows operator()(sql::stmt::Reindex& s) const { return run_reindex(db, std::move(s)); }
  Rows operator()(sql::stmt::Begin& s) const { return run_begin(db, std::move(s)); }
  Rows operator()(sql::stmt::Commit& s) const { return run_commit(db, std::move(s)); }
  Rows operator()(sql::stmt::Rollback& s) const { return run_rollback(db, std::move(s)); }
  Rows operator()(sql::stmt::Compact& s) const { return run_compact(db, std::move(s)); }
  Rows operator()(sql::stmt::SetWalFormat& s) const { return run_set_wal_format(db, std::move(s)); }
  Rows operator()(sql::stmt::SetWalMode& s) const { return run_set_wal_mode(db, std::move(s)); }
  Rows operator()(sql::stmt::SetWalSync& s) const { return run_set_wal_sync(db, std::move(s)); }
};

// The kinds a read-only handle runs: they change no file. Every other kind
// writes a node, an edge, a schema, an index or the log.
struct ChangesNoFile {
  bool operator()(const sql::stmt::InsertOne&) const { return false; }
  bool operator()(const sql::stmt::Delete&) const { return false; }
  bool operator()(const sql::stmt::Update&) const { return false; }
  bool operator()(const sql::stmt::InsertMany&) const { return false; }
  bool operator()(const sql::stmt::InsertEdge&) const { return false; }
  bool operator()(const sql::stmt::DeleteEdge&) const { return false; }
  bool operator()(const sql::stmt::UpdateEdge&) const { return false; }
  bool operator()(const sql::stmt::MatchInsert&) const { return false; }
  bool operator()(const sql::stmt::CreateTable&) const { return false; }
  bool operator()(const sql::stmt::CreateIndex&) const { return false; }
  bool operator()(const sql::stmt::CreateMaterializedView&) const { return false; }
  bool operator()(const sql::stmt::RefreshMaterializedView&) const { return false; }
  bool operator()(const sql::stmt::DropTable&) const { return false; }
  bool operator()(const sql::stmt::DropIndex&) const { return false; }
  bool operator()(const sql::stmt::AlterTable&) const { return false; }
  bool operator()(const sql::stmt::Reindex&) const { return false; }
  bool operator()(const sql::stmt::Begin&) const { return true; }
  // Writing statements are refused before they are queued, so a read-only
  // handle's transaction has nothing to commit.
  bool operator()(const sql::stmt::Commit&) const { return true; }
  bool operator()(const sql::stmt::Rollback&) const { return true; }
  bool operator()(const sql::stmt::Compact&) const { return false; }
  bool operator()(const sql::stmt::SetWalFormat&) const { return false; }
  bool operator()(const sql::stmt::SetWalMode&) const { return true; }
  bool operator()(const sql::stmt::SetWalSync&) const { return true; }
};

// The refusal of a writing statement on a read-only handle; a remote
// handle's text is shown as its write methods show it.
sql::ParseError read_only_refusal_error(const Database& db) {
  if (db.view().payloads().is_remote()) return sql::RefusedError{kRemoteWriteRefusal};
  return sql::InvalidValueError{kReadOnlyRefusal};
}

}  // namespace

Rows execute_with_params(Database& db, std::string_view sql, const std::vector<json::Value>& params) {
  QD_ASSIGN_OR_RETURN(sql::Statement statement, sql::parse_statement(sql, params));
  return execute_statement(db, std::move(statement));
}

Rows execute_sql(Database& db, std::string_view sql) { return execute_with_params(db, sql, {}); }

Rows execute_statement(Database& db, sql::Statement statement) {
  // A database whose log failed takes no statement.
  db.check_writable();
  if (db.is_read_only() && !std::visit(ChangesNoFile{}, statement.kind)) return read_only_refusal_error(db);
  // A paged handle loads its files first for what its overlay cannot run
  // (persist/overlay_statements.h); a queued statement is decided here too.
  if (Status ready = ready_for_statement(db, statement); !ready.ok())
    return sql::RefusedError{std::move(ready).error().message};
  if (!is_queueable(statement)) return std::visit(Dispatch{db}, statement.kind);
  if (transaction_open(db)) {
    queue_statement(db, std::move(statement));
    return uint64_t{0};
  }
  // One statement is one unit in the log, also when it fails midway: what
  // it applied before the failure is logged whole, as memory holds it.
  StatementLog log(db);
  Rows rows = std::visit(Dispatch{db}, statement.kind);
  log.finish();
  // Between statements no view into the payload store is held; an UPDATE
  // or a DROP may have left dead bytes that no write hook saw.
  db.reclaim_payloads_when_due();
  return rows;
}

sql::ParseError json_error_to_invalid_value(const Error& error) {
  // Core refusals that already read "invalid value: ..." keep one prefix.
  constexpr std::string_view kPrefix = "invalid value: ";
  std::string_view text = error.message;
  if (text.starts_with(kPrefix)) text.remove_prefix(kPrefix.size());
  return sql::InvalidValueError{std::string(text)};
}

std::string_view index_method_name(sql::IndexKind kind) { return sql::index_kind_word(kind); }

std::string empty_json_object_text() { return "{}"; }

std::string json_text_or_empty_object(Result<std::string> text) {
  return text.ok() ? std::move(text).value() : empty_json_object_text();
}

std::string display_to_string(const json::Value& value) { return json::to_string(value); }

}  // namespace quendal::executor

namespace quendal::session {

// The session's statement calls (lib/session.h).
namespace {

Result<uint64_t> rows_affected(executor::Rows rows) {
  if (!rows.ok()) return sql::to_error(rows.error());
  return *rows;
}

}  // namespace

Result<uint64_t> execute(Database& db, std::string_view sql) {
  return checked_read(db, [&] { return rows_affected(executor::execute_sql(db, sql)); });
}

Result<uint64_t> execute(Database& db, std::string_view sql, const std::vector<json::Value>& params) {
  return checked_read(db, [&] { return rows_affected(executor::execute_with_params(db, sql, params)); });
}

}  // namespace quendal::session
