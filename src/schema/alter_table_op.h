// AlterTableOp, one change an ALTER TABLE statement asks of a table. The
// table it applies to is not part of it: the statement and the log entry
// carry the table name beside it.
#pragma once

#include <string>
#include <variant>

#include "schema/table_schema.h"

namespace quendal::schema {

namespace alter {

struct AddColumn {
  FieldDef def;
  friend bool operator==(const AddColumn&, const AddColumn&) = default;
};
struct DropColumn {
  std::string name;
  bool if_exists = false;
  friend bool operator==(const DropColumn&, const DropColumn&) = default;
};
struct RenameColumn {
  std::string old_name;
  std::string new_name;
  friend bool operator==(const RenameColumn&, const RenameColumn&) = default;
};
struct RenameTable {
  std::string new_name;
  friend bool operator==(const RenameTable&, const RenameTable&) = default;
};
struct AlterColumnType {
  std::string name;
  FieldType ty = FieldType::Text;
  friend bool operator==(const AlterColumnType&, const AlterColumnType&) = default;
};

}  // namespace alter

// The five variants in their fixed order.
struct AlterTableOp {
  using Kind = std::variant<alter::AddColumn, alter::DropColumn, alter::RenameColumn,
                            alter::RenameTable, alter::AlterColumnType>;
  Kind kind;
  friend bool operator==(const AlterTableOp&, const AlterTableOp&) = default;
};

}  // namespace quendal::schema
