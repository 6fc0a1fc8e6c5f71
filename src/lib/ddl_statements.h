// The statement executor's arms of the index, table and view statements:
// CREATE INDEX, REINDEX, DROP INDEX, DROP TABLE, ALTER TABLE and CREATE /
// REFRESH MATERIALIZED VIEW. Each arm checks what it must, appends its log
// entry at the place the statement's contract gives (CREATE INDEX, DROP
// TABLE and ALTER TABLE before the change, DROP INDEX after a removal
// only; REINDEX and the views have none of their own) and returns the
// rows affected.
#pragma once

#include <cstdint>

#include "sql/parse_error.h"
#include "sql/statement.h"

namespace quendal {

class Database;

// 1. Names the index files cannot hold are refused before anything is logged.
sql::ParseResult<uint64_t> run_create_index(Database& db, const sql::stmt::CreateIndex& s);
// 1. A declaration REINDEX adds is logged as CREATE INDEX would log it.
sql::ParseResult<uint64_t> run_reindex(Database& db, const sql::stmt::Reindex& s);
// 1, or 0 with IF EXISTS when nothing was declared.
sql::ParseResult<uint64_t> run_drop_index(Database& db, const sql::stmt::DropIndex& s);
// The nodes removed, or 0 with IF EXISTS when there is no such table.
sql::ParseResult<uint64_t> run_drop_table(Database& db, const sql::stmt::DropTable& s);
sql::ParseResult<uint64_t> run_alter_table(Database& db, const sql::stmt::AlterTable& s);
// The rows stored. A view may not take the name of an existing table.
sql::ParseResult<uint64_t> run_create_view(Database& db, const sql::stmt::CreateMaterializedView& s);
sql::ParseResult<uint64_t> run_refresh_view(Database& db, const sql::stmt::RefreshMaterializedView& s);

}  // namespace quendal
