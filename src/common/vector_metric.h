// The metric of a vector comparison: the vector steps and scores of a
// plan, every HNSW graph and the snapshot name one of these four. The
// number of a metric (its position below) is its code wherever a metric is
// held or passed as a number; the names are its JSON form. For all four a
// smaller distance means a nearer vector (vector/distance_kernels.h).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace quendal {

enum class VectorMetric : uint8_t { Cosine, L2, Dot, L1 };

inline constexpr std::array<std::string_view, 4> kVectorMetricNames = {
    "Cosine", "L2", "Dot", "L1"};

inline std::string_view vector_metric_name(VectorMetric m) {
  return kVectorMetricNames[static_cast<size_t>(m)];
}

}  // namespace quendal
