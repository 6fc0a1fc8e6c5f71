// The replay of the statement executor's own log entries (CREATE TABLE,
// CREATE and DROP INDEX, DROP TABLE, ALTER TABLE and the logical UPDATE).
// The log replay of the directory open (persist/wal_apply.cpp) applies
// the core's entries itself and hands these here through
// Database::apply_statement_entry, so that each is applied by the
// function that sits beside the arm that logs it.
#include <type_traits>
#include <variant>

#include "lib/database.h"
#include "statements/statement_arms.h"

namespace quendal {

// The statement executor's entries, each applied by the replay function
// beside the arm that logs it (statement_arms.h).
void Database::apply_statement_entry(const OwnedWalEntry& entry) {
  std::visit(
      [&](const auto& e) {
        using K = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<K, BasicWalCreateTable<WalOwned>>) {
          executor::replay_create_table(*this, e);
        } else if constexpr (std::is_same_v<K, BasicWalCreateIndex<WalOwned>>) {
          executor::replay_create_index(*this, e);
        } else if constexpr (std::is_same_v<K, BasicWalDropTable<WalOwned>>) {
          executor::replay_drop_table(*this, e);
        } else if constexpr (std::is_same_v<K, BasicWalDropIndex<WalOwned>>) {
          executor::replay_drop_index(*this, e);
        } else if constexpr (std::is_same_v<K, BasicWalAlterTable<WalOwned>>) {
          executor::replay_alter_table(*this, e);
        } else if constexpr (std::is_same_v<K, BasicWalUpdate<WalOwned>>) {
          executor::replay_update(*this, e);
        } else {
          // The core's kinds and the markers are applied by apply_wal_entry
          // and never come here.
          static_assert(!std::is_same_v<K, BasicWalCreateTable<WalOwned>>);
        }
      },
      entry);
}

}  // namespace quendal
