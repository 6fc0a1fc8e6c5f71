// What ALTER TABLE needs besides Database::alter_table: the refusal of the
// reserved members, which the statement checks before it logs anything,
// and the list of where the table's stored documents lie, which the
// payload rewrite walks.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "schema/alter_table_op.h"
#include "sql/parse_error.h"
#include "storage/node_map.h"

namespace quendal {

// "column '_key' is reserved" for a DROP COLUMN or RENAME COLUMN that
// names `_collection`, `_id`, `_key`, `_created_unix` or `_updated_unix`,
// as the old or the new name: rewriting those members would part a
// payload from its node record and member list.
sql::ParseStatus check_reserved_columns(const schema::AlterTableOp& op);

// Where one stored document lies.
struct PayloadSpot {
  NodeId id = 0;
  uint64_t offset = 0;
  uint32_t length = 0;
};

// The spots of the ids the node map holds, in id order; ids it does not
// hold are skipped, and no list gives none.
std::vector<PayloadSpot> alter_table_helper(const std::optional<std::vector<NodeId>>& ids, const NodeMap& nodes);

}  // namespace quendal
