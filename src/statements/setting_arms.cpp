// The arms that change declarations and settings rather than rows: CREATE
// TABLE (logged, then stored), COMPACT and the three SET statements (never
// queued, never logged; SET WAL_FORMAT compacts to start a log in the new
// form).
#include <cassert>
#include "lib/database.h"
#include "schema/schema_json.h"
#include "statements/statement_arms.h"

namespace quendal::executor {

namespace {

sql::ParseError failed(std::string_view what, const Error& error) {
  return sql::TransactionError{std::string(what) + " failed: " + error.message};
}

}  // namespace

Rows run_create_table(Database& db, sql::stmt::CreateTable&& s) {
  std::string schema_json = schema::table_schema_to_json(s.schema);
  if (Status logged = db.wal_append(WalCreateTable{s.name, schema_json}); !logged.ok())
    return json_error_to_invalid_value(logged.error());
  // An earlier schema of the name is replaced; no node or index changes.
  s.schema.collection = s.name;
  db.put_schema(std::move(s.schema));
  return uint64_t{1};
}

void replay_create_table(Database& db, const BasicWalCreateTable<WalOwned>& e) {
  // A text that does not read is skipped without a notice. The schema is
  // stored under the collection its own text names; the entry's
  // collection field is not consulted (the live arm logs the same name in
  // both).
  Result<schema::TableSchema> schema = schema::table_schema_from_json(e.schema_json);
  if (!schema.ok()) return;
  db.put_schema(std::move(schema).value());
}

Rows run_compact(Database& db, sql::stmt::Compact&&) {
  if (Status done = db.compact(); !done.ok()) return failed("COMPACT", done.error());
  return uint64_t{0};
}

Rows run_set_wal_format(Database& db, sql::stmt::SetWalFormat&& s) {
  // The compaction starts the new log in the new form; the form byte then
  // names the log in use, the old form when the switch failed before it.
  if (Status done = db.switch_wal_format(s.binary ? WalFormat::Binary : WalFormat::Json); !done.ok()) return failed("SET WAL_FORMAT", done.error());
  return uint64_t{0};
}

Rows run_set_wal_mode(Database& db, sql::stmt::SetWalMode&& s) {
  db.set_wal_mode(s.logical ? WalMode::Logical : WalMode::Physical);
  return uint64_t{0};
}

Rows run_set_wal_sync(Database& db, sql::stmt::SetWalSync&& s) {
  // Requires: the parser's mode, 0 to 2.
  assert(s.mode <= 2);
  db.set_wal_sync(static_cast<WalSync>(s.mode));
  return uint64_t{0};
}

}  // namespace quendal::executor
