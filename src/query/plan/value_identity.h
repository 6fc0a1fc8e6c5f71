// Identity of JSON values as the plan model needs it: the same kinds, the
// same numbers down to their bits (1 differs from 1.0, 0.0 from -0.0, and a
// NaN equals a NaN of the same bits), objects and arrays element-wise. It
// says whether a value written and read back is the value that was written.
#pragma once

#include "common/json_value.h"

namespace quendal::query {

bool identical(const json::Value& a, const json::Value& b);
bool same_bits(double a, double b);
bool same_bits(float a, float b);

}  // namespace quendal::query
