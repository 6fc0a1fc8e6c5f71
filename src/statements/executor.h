// The statement executor: what DB.execute runs. One statement text (with
// or without parameters) is parsed into a Statement and applied to the
// database through its write paths; the result is the number of rows the
// statement affected, or the ParseError whose display text the caller
// sees. Kinds 0 to 15 are queued while a transaction is open; the
// transaction words, COMPACT and the SET statements always run at once.
//
// Each statement kind has its own arm (statement_arms.h), so that an arm
// is found by its kind's name and built in its own file.
//
// Bulk sections and transactions. The arms that write many items wrap
// them in a BulkSection (bulk_section.h): it remembers the bulk and
// deferred-upkeep flags as it found them, switches on what it needs, and
// restores the remembered values at its end, after an error too. Only the
// section that switched a flag on syncs the log or runs the deferred index
// work at its end. COMMIT is such a section around its whole queue, so
// the statements it runs never sync or flush on their own. The log and
// compaction rely on these rules:
//   1. Between TxnBegin and TxnEnd only the entries of the queued
//      statements are written.
//   2. The after-write hook never starts a compaction while bulk mode is
//      on or txn_depth is above 0.
//   3. COMPACT and the SET statements are never queued: they run at once,
//      outside any group.
//   4. COMMIT stops at the first failing statement and still writes
//      TxnEnd, so the group in the log holds exactly what memory applied.
//   5. There is one sync, after TxnEnd.
// Replay then applies a whole group or, when its end is missing, none of
// it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_value.h"
#include "common/result.h"
#include "sql/parse_error.h"
#include "sql/statement.h"

namespace quendal {

class Database;

namespace executor {

using Rows = sql::ParseResult<uint64_t>;

// Parses `sql` with copies of `params` bound to $1, $2, ... and runs it.
Rows execute_with_params(Database& db, std::string_view sql, const std::vector<json::Value>& params);
// The same with no parameters.
Rows execute_sql(Database& db, std::string_view sql);
// Applies one statement (or queues it inside a transaction).
Rows execute_statement(Database& db, sql::Statement statement);

// ---- Small helpers the arms share.

// A JSON reader or writer error as InvalidValue; its message already
// carries the line and column where it has them.
sql::ParseError json_error_to_invalid_value(const Error& error);
// "btree", "hash", "gin", "gist", "bm25", "spatial", "hnsw", "search".
std::string_view index_method_name(sql::IndexKind kind);
// "{}".
std::string empty_json_object_text();
// The text a serialisation produced, "{}" when it failed.
std::string json_text_or_empty_object(Result<std::string> text);
// The compact JSON text of a value.
std::string display_to_string(const json::Value& value);

}  // namespace executor
}  // namespace quendal
