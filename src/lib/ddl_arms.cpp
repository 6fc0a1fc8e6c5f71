// The arms of CREATE INDEX, the materialized views, DROP TABLE, DROP
// INDEX, ALTER TABLE and REINDEX, with the replay of their log entries.
// Not built yet: each arm is refused from the capability table, and each
// replayed entry does nothing.
#include "lib/database.h"
#include "lib/statement_arms.h"
#include "query/plan/capability.h"

namespace quendal::executor {

namespace {

sql::ParseError not_built(query::RefusedForm form) {
  return sql::InvalidValueError{std::string(query::refusal_text(form))};
}

}  // namespace

Rows run_create_index(Database&, sql::stmt::CreateIndex&&) { return not_built(query::RefusedForm::CreateIndex); }

Rows run_create_materialized_view(Database&, sql::stmt::CreateMaterializedView&&) {
  return not_built(query::RefusedForm::CreateMaterializedView);
}

Rows run_refresh_materialized_view(Database&, sql::stmt::RefreshMaterializedView&&) {
  return not_built(query::RefusedForm::RefreshMaterializedView);
}

Rows run_drop_table(Database&, sql::stmt::DropTable&&) { return not_built(query::RefusedForm::DropTable); }

Rows run_drop_index(Database&, sql::stmt::DropIndex&&) { return not_built(query::RefusedForm::DropIndex); }

Rows run_alter_table(Database&, sql::stmt::AlterTable&&) { return not_built(query::RefusedForm::AlterTable); }

Rows run_reindex(Database&, sql::stmt::Reindex&&) { return not_built(query::RefusedForm::Reindex); }

void replay_create_index(Database&, const BasicWalCreateIndex<WalOwned>&) {}
void replay_drop_table(Database&, const BasicWalDropTable<WalOwned>&) {}
void replay_drop_index(Database&, const BasicWalDropIndex<WalOwned>&) {}
void replay_alter_table(Database&, const BasicWalAlterTable<WalOwned>&) {}

}  // namespace quendal::executor
