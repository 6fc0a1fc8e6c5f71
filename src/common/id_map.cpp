// The process-wide seed of the id-keyed hash maps.
#include "common/id_map.h"

#include <chrono>
#include <random>

namespace quendal {

uint64_t id_map_seed() {
  static const uint64_t seed = [] {
    std::random_device rd;
    uint64_t s = (uint64_t{rd()} << 32) ^ rd();
    s ^= static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return s | 1;
  }();
  return seed;
}

}  // namespace quendal
