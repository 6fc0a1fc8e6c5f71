// The state of one open database. This is a minimal stand-in so that the
// Python module can own and tear down a Database; the core replaces it with
// the real one.
#pragma once

namespace quendal {

class Database {
 public:
  Database();
  ~Database();
};

}  // namespace quendal
