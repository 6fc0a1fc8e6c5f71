// Which statements a paged handle runs over its overlay (the mapped
// topology files under the in-memory maps) without loading the files, and
// the same for their log entries replayed at a paged open.
//
// A statement reads through the merged lookups (resolve_node,
// collection_members, the merged adjacency), writes nodes through put and
// remove, which bring a node of the files into the overlay or record its
// removal, and writes edges after taking their (source, type) pair over.
// So INSERT, UPDATE, DELETE, DROP TABLE, ALTER TABLE (RENAME TO
// included), MATCH ... INSERT, the edge statements, CREATE TABLE, CREATE
// INDEX, DROP INDEX, REINDEX, the materialized views and the transaction,
// COMPACT and SET words run as they are, once the indexes their plans,
// their index kind, a view's query and autoindex, or an altered table's
// declarations read are up over the overlay (lib/overlay_queries.h,
// Database::ready_overlay_indexes).
//
// RENAME TABLE files the collection entry under the new name; the files
// keep listing its members under the old one, which the overlay keeps
// per entry (DeferredTopology::filed_hash), and their records name the
// entry by its table index, so they come back under the new name. Its
// rewrite of `_collection` brings every readable member into the node
// map, as any rewrite of a compacted node does.
//
// This decides per statement; the node writes keep their own rule per
// node (Database::ready_for_put, ready_for_remove): a node of a collection
// with a field index on files of more nodes than a filed slot holds, or
// any node while text indexes not built over the overlay (or a spatial
// grid not built over it) exist, still loads the files there, before
// anything is logged. A whole-collection rewrite (DROP TABLE, ALTER
// TABLE's rewriting forms) of such a collection loads first.
#pragma once

#include "common/result.h"
#include "sql/statement.h"
#include "storage/wal/wal_entry.h"

namespace quendal {

class Database;

// Nothing when `statement` runs over the overlay of a paged handle (or no
// topology is deferred); otherwise the files are loaded, and a failed load
// is the error.
Status ready_for_statement(Database& db, const sql::Statement& statement);

// Whether the replay of a statement's log entry (a logical UPDATE, DROP
// TABLE, ALTER TABLE, CREATE TABLE) applies over the overlay; the replay
// loads the files first for any other.
bool overlay_applies_entry(const Database& db, const OwnedWalEntry& entry);

}  // namespace quendal
