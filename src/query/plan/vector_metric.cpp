// Name lookup of vector metrics.
#include "query/plan/vector_metric.h"

#include "query/plan/variant_names.h"

namespace quendal::query {

int vector_metric_identifier(std::string_view name) { return find_name(kVectorMetricNames, name); }

}  // namespace quendal::query
