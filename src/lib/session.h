// The one entry into the core for the binding: everything a DB method does
// past converting its arguments goes through here. Query texts are parsed,
// planned against the database and run; writes come one at a time or in a
// batch whose state (bulk, deferred index upkeep, the batch clock) one
// scope sets and restores; reads list nodes, edges, vectors and memory.
// Failures come back as an `Error` whose message the binding shows as it
// is; parse errors carry their display text.
//
// The binding includes this header and database.h only, so the parsers,
// plans and stores can change without touching it. The query entry
// functions below it (plan_sql, ...) serve the C++ tests and EXPLAIN.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_value.h"
#include "common/result.h"
#include "lib/edge_listing.h"
#include "lib/s3_open_args.h"
#include "query/rows/hit_record.h"
#include "query/rows/runner.h"
#include "sql/parse_error.h"
#include "sql/select_query.h"

namespace quendal {

class Database;
struct MemoryItem;

namespace session {

using Rows = query::HitRecords;

// A query text lexed once and checked for bracket nesting, run any number
// of times with new parameters on any database. A MATCH query whose
// parameters only fill predicate values is also parsed once, and a run
// with string parameters binds them into a copy of that record.
class PreparedStatement {
 public:
  PreparedStatement(PreparedStatement&&) noexcept;
  PreparedStatement& operator=(PreparedStatement&&) noexcept;
  ~PreparedStatement();

  struct Tokens;

 private:
  friend Result<PreparedStatement> prepare(std::string_view sql);
  friend Status ready_for_query(Database& db, const PreparedStatement& statement,
                                const std::vector<json::Value>& params);
  friend Result<Rows> query_prepared(const Database& db, const PreparedStatement& statement,
                                     const std::vector<json::Value>& params);
  explicit PreparedStatement(std::unique_ptr<Tokens> tokens);
  std::unique_ptr<Tokens> tokens_;
};

// ---- Queries.

// The rows of `sql`. Without parameters a text whose first word is SHOW is
// answered as a SHOW statement; with them it fails as a query, and the
// text is kept as a prepared statement for its next run (a bounded list
// shared by every database; the plan is made at each run).
Result<Rows> query(const Database& db, std::string_view sql);
Result<Rows> query(const Database& db, std::string_view sql, const std::vector<json::Value>& params);
// The rows of one SHOW statement; any other text fails in its parser.
Result<Rows> show(const Database& db, std::string_view sql);
Result<PreparedStatement> prepare(std::string_view sql);
Result<Rows> query_prepared(const Database& db, const PreparedStatement& statement,
                            const std::vector<json::Value>& params);
// The EXPLAIN rows of `sql`, one per step; with `analyze`, the query is
// also run (as `query` without parameters) and a last row gives the number
// of result rows and the elapsed milliseconds. The text is parsed once.
Result<std::vector<json::Value>> explain(const Database& db, std::string_view sql, bool analyze);

// A paged handle answers a query over its overlay; these first bring up
// the text indexes or HNSW graphs its steps read (lib/overlay_queries.h),
// over the overlay, or (SHOW) load its files; a failed load is their
// error. Nothing for any other handle, nor for a text that does not parse
// (the query then reports why).
Status ready_for_query(Database& db, std::string_view sql, const std::vector<json::Value>* params);
Status ready_for_query(Database& db, const PreparedStatement& statement, const std::vector<json::Value>& params);

// ---- Statements.

// Runs one statement text (INSERT, UPDATE, DELETE, DDL, transactions,
// COMPACT, SET); the number of rows it affected.
Result<uint64_t> execute(Database& db, std::string_view sql);
Result<uint64_t> execute(Database& db, std::string_view sql, const std::vector<json::Value>& params);

// ---- Node writes and reads.

// A database directory opened with the constructor's options (binary log,
// binary payloads, auto-compaction on): created when missing, locked,
// its log replayed and reopened for appending.
Result<std::unique_ptr<Database>> open_directory(const std::string& path);
// The same with the topology files mapped rather than read (see
// persist/database_open.h). When the log replays only edge writes the files
// stay deferred (persist/deferred_topology.h): get, contains and the edge
// reads and writes work on them, and every other use must call
// Database::load_deferred_topology first, as the binding does.
Result<std::unique_ptr<Database>> open_paged(const std::string& path);
// A directory opened beside a writer: no lock, no byte written, the
// database as it stood at the open; every write is refused with "database
// is opened read-only" (see persist/database_open.h).
Result<std::unique_ptr<Database>> open_read_only(const std::string& path);
// A database published to an S3-compatible store, opened read-only (see
// persist/remote_open.h). Its writes are refused with "quendal: cannot write to
// remote payload store (read-only)", and a read whose payload fetch fails
// fails with "fetching payloads.bin: ..." (or "reading payloads.bin: ..."
// when the body of an answer broke off).
Result<std::unique_ptr<Database>> open_s3(const S3OpenArgs& args);

Result<NodeId> put(Database& db, std::string_view slug, std::string_view text);
// Puts the pairs in order as one batch; stops at the first refused put,
// keeping the ones before it.
Status put_many(Database& db, std::span<const std::pair<std::string_view, std::string_view>> pairs);
Status remove(Database& db, std::string_view slug);
Result<std::optional<std::string>> get(const Database& db, std::string_view slug);
bool contains(const Database& db, std::string_view slug);
size_t node_count(const Database& db);
// The slugs of every node, in no particular order.
std::vector<std::string_view> all_slugs(const Database& db);

// The bulk scope that DB.begin_bulk and DB.end_bulk open and close.
void begin_bulk(Database& db);
void end_bulk(Database& db);

// ---- Edges.

Status link(Database& db, std::string_view from, std::string_view to, std::string_view type);
Status link_meta(Database& db, std::string_view from, std::string_view to, std::string_view type,
                 std::string_view meta);
// Links the triples (from, to, type) in order as one batch.
// Links the triples in order as one batch; stops at the first refused one.
Status link_many(Database& db, std::span<const std::array<std::string_view, 3>> triples);
Status unlink(Database& db, std::string_view from, std::string_view to, std::string_view type);
Result<uint64_t> unlink_where(Database& db, std::string_view from, std::string_view to, std::string_view type,
                              std::string_view props);
Result<uint64_t> update_edge(Database& db, std::string_view from, std::string_view to, std::string_view type,
                             std::string_view props, std::string_view sets);
size_t edge_count(const Database& db);

// ---- Text search.

// The top_k best (slug, score) pairs of the field's BM25 index, best
// first; empty without an index. A paged handle first brings its text
// indexes up over its overlay.
Result<std::vector<std::pair<std::string, double>>> bm25_search(Database& db, std::string_view field,
                                                                std::string_view query, uint64_t top_k);

// ---- Vectors and memory.

Status put_vector(Database& db, std::string_view slug, std::string_view field, std::vector<float> data);
std::optional<std::vector<float>> get_vector(const Database& db, std::string_view slug, std::string_view field);
std::vector<MemoryItem> memory_report(const Database& db);
void trim_memory(Database& db);
// Writes a checkpoint of a directory database and starts a new log;
// nothing in memory.
Status compact(Database& db);
// The layer-0 breadth override of k-nearest searches; none restores the
// per-query default.
void set_hnsw_ef_search(Database& db, std::optional<uint64_t> ef);

}  // namespace session

namespace query {

// Makes a plan that starts at the node collection/key (a WHERE naming
// one `_key`) exact: kept while that node is a member of the collection
// and every member is filed under collection/its `_key`; emptied when the
// node is no member; else replaced by the members that may hold the key
// (StoreView::key_candidates) filtered on `_key`.
void settle_key_lookup(const Database& db, std::string_view collection, std::string_view key,
                       std::vector<Step>& plan);
// Makes a plan that scans a collection and keeps the rows whose `_key` is
// one of a list (`_key IN (...)`, `_key = ANY (...)`, after field filters
// only) start at the members that may hold one of the keys instead, in
// member order; the filter stays. Other plans are left as they are.
void settle_key_list(const Database& db, std::vector<Step>& plan);

// The query entry under the session: a parsed query planned against the
// database (the `_key` lookup settled there), ready for `run_query`. A
// MATCH query is answered here and its rows travel in the plan; graph
// forms without a runner yet are refused. The query is taken over.
sql::ParseResult<PlannedQuery> plan_query(const Database& db, sql::SelectQuery query);

// The plan of `sql` with $1, $2, ... bound to copies of `params`. No SHOW
// detection: a SHOW text fails as a query.
sql::ParseResult<PlannedQuery> plan_sql(const Database& db, std::string_view sql,
                                        const std::vector<json::Value>& params);

// The plan of `sql` without parameters. A text whose first word is SHOW
// (any case) is answered by the SHOW statement, its rows in the plan.
sql::ParseResult<PlannedQuery> plan_sql_text(const Database& db, std::string_view sql);

}  // namespace query
}  // namespace quendal
