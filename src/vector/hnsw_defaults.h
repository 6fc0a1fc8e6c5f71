// The default build parameters of an HNSW graph, apart from the graph itself
// so that the database's header can name them without including the graph's.
#pragma once

#include <cstdint>

namespace quendal {

inline constexpr uint64_t kHnswDefaultM = 16;
inline constexpr uint64_t kHnswDefaultEfConstruction = 200;

}  // namespace quendal
