// Edge statements.
#include "lib/database.h"
#include "lib/statement_arms.h"

namespace quendal::executor {

// Fails before touching the Database or the statement, which is why both parameters are unnamed.
// The three arms below behave alike and differ only in the text they return.
Rows run_insert_edge(Database&, sql::stmt::InsertEdge&&) { return sql::InvalidValueError{"edge INSERT is not supported yet"}; }
Rows run_delete_edge(Database&, sql::stmt::DeleteEdge&&) { return sql::InvalidValueError{"edge DELETE is not supported yet"}; }
Rows run_update_edge(Database&, sql::stmt::UpdateEdge&&) { return sql::InvalidValueError{"edge UPDATE is not supported yet"}; }
Rows run_match_insert(Database&, sql::stmt::MatchInsert&&) { return sql::InvalidValueError{"MATCH ... INSERT is not supported yet"}; }

}  // namespace quendal::executor
