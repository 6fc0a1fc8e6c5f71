// The Database's side of the table schemas: storing one from its logged
// text, build records and DDL text.
#include "lib/database.h"

#include "schema/schema_json.h"
#include "schema/schema_map.h"

namespace quendal {

void Database::note_index_in_schemas(std::string_view kind, std::string_view field,
                                     uint32_t version) {
  schemas.note_index(kind, field, version);
}

Status Database::apply_create_table(std::string_view schema_json) {
  QD_ASSIGN_OR_RETURN(schema::TableSchema schema, schema::table_schema_from_json(schema_json));
  schemas.put(std::move(schema));
  return {};
}

std::optional<std::string> Database::schema_ddl(std::string_view collection) const {
  return schemas.ddl(collection);
}


void Database::put_schema(schema::TableSchema schema) { schemas.put(std::move(schema)); }

}  // namespace quendal
