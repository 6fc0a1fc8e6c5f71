// INSERT of one and of many rows, and DELETE.
#include "lib/database.h"
#include "lib/statement_arms.h"

namespace quendal::executor {

Rows run_insert_one(Database&, sql::stmt::InsertOne&&) { return sql::InvalidValueError{"INSERT is not supported yet"}; }
Rows run_insert_many(Database&, sql::stmt::InsertMany&&) { return sql::InvalidValueError{"INSERT is not supported yet"}; }
Rows run_delete(Database&, sql::stmt::Delete&&) { return sql::InvalidValueError{"DELETE is not supported yet"}; }

}  // namespace quendal::executor
