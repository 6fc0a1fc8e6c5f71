// SET WAL_SYNC's setting, kept by the database and its log writer. It is
// stored and reported only: every flush to disk is the same in the three
// modes, so no write path branches on it.
#pragma once

#include <cstdint>

namespace quendal {

enum class WalSync : uint8_t { Full = 0, Barrier = 1, Os = 2 };

}  // namespace quendal
