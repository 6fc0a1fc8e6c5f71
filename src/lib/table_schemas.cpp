// The Database's side of the table schemas: build records and DDL text.
#include "lib/database.h"

namespace quendal {

void Database::note_index_in_schemas(std::string_view kind, std::string_view field,
                                     uint32_t version) {
  schemas.note_index(kind, field, version);
}

std::optional<std::string> Database::schema_ddl(std::string_view collection) const {
  return schemas.ddl(collection);
}

}  // namespace quendal
