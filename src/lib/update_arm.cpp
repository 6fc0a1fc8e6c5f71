// UPDATE of rows.
#include "lib/database.h"
#include "lib/statement_arms.h"

namespace quendal::executor {

// Answers every UPDATE with an error value; neither the database nor the statement is touched.
Rows run_update(Database&, sql::stmt::Update&&) { return sql::InvalidValueError{"UPDATE is not supported yet"}; }
void replay_update(Database&, const BasicWalUpdate<WalOwned>&) {}

}  // namespace quendal::executor
