// The arms of the statement executor, one function per Statement kind,
// each taking the database and its statement. The dispatch
// (executor.cpp) calls them; they live in files by area:
//   row_arms.cpp          INSERT (one and many rows), DELETE
//   update_arm.cpp        UPDATE, both paths
//   edge_arms.cpp         edge INSERT, DELETE, UPDATE and MATCH ... INSERT
//   ddl_arms.cpp          CREATE INDEX, views, DROP, ALTER TABLE, REINDEX
//   setting_arms.cpp      CREATE TABLE, COMPACT, SET WAL_*
//   transactions.cpp      BEGIN, COMMIT, ROLLBACK and the queue
// The replay of the executor's own log entries has its functions here too,
// beside the arms that write those entries.
#pragma once

#include "statements/executor.h"
#include "storage/wal/wal_entry.h"

namespace quendal::executor {

Rows run_insert_one(Database& db, sql::stmt::InsertOne&& s);
Rows run_delete(Database& db, sql::stmt::Delete&& s);
Rows run_update(Database& db, sql::stmt::Update&& s);
Rows run_insert_many(Database& db, sql::stmt::InsertMany&& s);
Rows run_insert_edge(Database& db, sql::stmt::InsertEdge&& s);
Rows run_delete_edge(Database& db, sql::stmt::DeleteEdge&& s);
Rows run_update_edge(Database& db, sql::stmt::UpdateEdge&& s);
Rows run_match_insert(Database& db, sql::stmt::MatchInsert&& s);
Rows run_create_table(Database& db, sql::stmt::CreateTable&& s);
Rows run_create_index(Database& db, sql::stmt::CreateIndex&& s);
Rows run_create_materialized_view(Database& db, sql::stmt::CreateMaterializedView&& s);
Rows run_refresh_materialized_view(Database& db, sql::stmt::RefreshMaterializedView&& s);
Rows run_drop_table(Database& db, sql::stmt::DropTable&& s);
Rows run_drop_index(Database& db, sql::stmt::DropIndex&& s);
Rows run_alter_table(Database& db, sql::stmt::AlterTable&& s);
Rows run_reindex(Database& db, sql::stmt::Reindex&& s);
Rows run_begin(Database& db, sql::stmt::Begin&& s);
Rows run_commit(Database& db, sql::stmt::Commit&& s);
Rows run_rollback(Database& db, sql::stmt::Rollback&& s);
Rows run_compact(Database& db, sql::stmt::Compact&& s);
Rows run_set_wal_format(Database& db, sql::stmt::SetWalFormat&& s);
Rows run_set_wal_mode(Database& db, sql::stmt::SetWalMode&& s);
Rows run_set_wal_sync(Database& db, sql::stmt::SetWalSync&& s);

// Whether a transaction is open, and queueing a statement into it.
bool transaction_open(const Database& db);
void queue_statement(Database& db, sql::Statement&& statement);

// ---- Replay of the executor's log entries. Each applies what its arm
// applied; whatever it fails on is dropped.

void replay_create_table(Database& db, const BasicWalCreateTable<WalOwned>& e);
void replay_create_index(Database& db, const BasicWalCreateIndex<WalOwned>& e);
void replay_drop_table(Database& db, const BasicWalDropTable<WalOwned>& e);
void replay_drop_index(Database& db, const BasicWalDropIndex<WalOwned>& e);
void replay_alter_table(Database& db, const BasicWalAlterTable<WalOwned>& e);
void replay_update(Database& db, const BasicWalUpdate<WalOwned>& e);

}  // namespace quendal::executor
