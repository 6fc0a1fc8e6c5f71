// The SHOW statements: read-only descriptions of a database's collections,
// edge shapes and columns, answered as rows whose key is empty and whose
// payload is a JSON object. `run_show` parses one SHOW text and answers it
// from the in-memory tables; `is_show_text` is the test by which a query
// text without parameters is sent here instead of to the query parser.
//
// Forms: SHOW TABLES; SHOW EDGES [FROM c] [TO c2]; SHOW CREATE TABLE t
// (also SHOW TABLE t); SHOW t. Words after a complete statement are not
// looked at.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <map>

#include "query/rows/hit_record.h"
#include "sql/parse_error.h"

namespace quendal {

class Database;

// Whether the first white-space-separated word of `sql` (Unicode white
// space) is "show" in any ASCII case.
bool is_show_text(std::string_view sql);

// The rows of one SHOW statement.
sql::ParseResult<query::HitRecords> run_show(const Database& db, std::string_view sql);

// The row builders of SHOW EDGES: one row per count, with "from", "type",
// "to" (where the form has one) and "count". The counts are taken over.
using EdgeShape = std::tuple<std::string, std::string, std::string>;  // from, type, to
struct EdgeShapeHash {
  size_t operator()(const EdgeShape& s) const;
};
using EdgeShapeCounts = std::unordered_map<EdgeShape, uint64_t, EdgeShapeHash>;
using EdgeTypeCounts = std::map<std::string, uint64_t, std::less<>>;

query::HitRecords edge_summary_rows(EdgeShapeCounts counts);
query::HitRecords edge_summary_rows_from(EdgeTypeCounts counts, std::string_view from);
query::HitRecords edge_summary_rows_from_to(EdgeTypeCounts counts, std::string_view from, std::string_view to);

}  // namespace quendal
