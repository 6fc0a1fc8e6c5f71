// The query side's view of the vector metrics (common/vector_metric.h):
// plans name a metric by its exact variant name.
#pragma once

#include <string_view>

#include "common/vector_metric.h"

namespace quendal::query {

using quendal::VectorMetric;
using quendal::kVectorMetricNames;
using quendal::vector_metric_name;

// The code of an exact, case-sensitive metric name, or -1.
int vector_metric_identifier(std::string_view name);

}  // namespace quendal::query
