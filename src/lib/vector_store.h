// The Database's vector stores by field name; the store itself is
// vector/vector_store.h.
#pragma once

#include <map>
#include <string>

#include "vector/vector_store.h"

namespace quendal {

// The stores of a database by field name (exact bytes).
using VectorStores = std::map<std::string, VectorStore, std::less<>>;

}  // namespace quendal
