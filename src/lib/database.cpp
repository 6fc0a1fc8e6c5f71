// The state of one open database (minimal stand-in; see database.h).
#include "lib/database.h"

namespace quendal {

Database::Database() = default;
Database::~Database() = default;

}  // namespace quendal
