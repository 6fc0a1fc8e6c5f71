// The geospatial predicates of a condition (ST_DWITHIN, ST_CONTAINS,
// ST_WITHIN, ST_INTERSECTS, ST_DISTANCE, ST_LENGTH, ST_PERIMETER, ST_AREA)
// and the geometry literals POINT(lon lat) and POLYGON((lon lat, ...)).
// SQL text writes longitude first; every point handed on is latitude first.
#pragma once

#include <string_view>
#include <utility>

#include "sql/cond.h"
#include "sql/parser.h"

namespace quendal::sql {

// One predicate, the cursor after its (upper-case) name.
ParseResult<Cond> parse_spatial_condition(Parser& p, std::string_view upper_name);

// POINT(x y): (x, y) in writing order, that is (longitude, latitude).
ParseResult<std::pair<double, double>> parse_point_literal(Parser& p);

// POLYGON((x y, ...)): one ring, latitude first.
ParseResult<Ring> parse_polygon_literal(Parser& p);

// The ((x y, ...)) after the word POLYGON.
ParseResult<Ring> parse_spatial_args(Parser& p);

}  // namespace quendal::sql
