// Conversions between Python objects and the system's values: query
// parameters in, result rows and lists out.
//
// A query parameter becomes a JSON value by the first of these tries that
// succeeds: bool (a NumPy boolean too); an integer that fits 64 signed or
// unsigned bits (or __index__); a float (or __float__, or a larger int),
// non-finite giving null; str; None; a sequence of numbers other than
// bytes, bytearray and memoryview, each narrowed to a 32-bit float and
// widened back. Anything else is refused with TypeError "parameter must be
// str, int, float, bool, None, or list[float]" (for a bytes-like value
// followed by ", not <type>"), whose __cause__ is the first exception the
// value's own conversion methods raised. A KeyboardInterrupt, SystemExit or
// any other exception that is no Exception, raised by those methods,
// propagates as itself.
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/json_value.h"
#include "hit_object.h"
#include "py_ref.h"

namespace quendal::py {

// The `params` argument (null when omitted): None gives no list; a str or a
// non-sequence is refused with TypeError "argument 'params': ..."; otherwise
// the items, in iteration order, still as Python objects.
bool extract_params(PyObject* value, std::optional<std::vector<PyRef>>& out);

// One parameter; false with TypeError raised when no try succeeds, or
// with the value's own non-Exception exception.
bool convert_param(PyObject* value, json::Value& out);
// All parameters in order, stopping at the first failure.
bool convert_params(const std::vector<PyRef>& items, std::vector<json::Value>& out);

// The Hit of one result row: the key, and the value written as compact JSON
// (keys sorted), or no payload when the row has no value.
HitValue hit_from_row(std::string key, const json::Value* value);
// The EdgeHit of one listed edge; the attributes written as compact JSON, or
// none when the edge has none.
EdgeHitValue edge_hit_from_row(std::optional<std::string> from_slug,
                               std::optional<std::string> to_slug,
                               std::optional<std::string> edge_type, const json::Value* meta);

// New Python lists (null with an exception set on failure).
PyObject* hits_to_list(std::vector<HitValue> hits);
PyObject* edge_hits_to_list(std::vector<EdgeHitValue> hits);
PyObject* strings_to_list(const std::vector<std::string>& texts);
// (from collection, edge type, to collection) as 3-tuples of str.
PyObject* triples_to_list(const std::vector<std::array<std::string, 3>>& triples);
// (key, score) as 2-tuples (str, float).
PyObject* scores_to_list(const std::vector<std::pair<std::string, double>>& scores);
// A stored vector, each 32-bit float widened exactly.
PyObject* floats_to_list(std::span<const float> values);
inline PyObject* count_to_int(uint64_t count) { return PyLong_FromUnsignedLongLong(count); }

}  // namespace quendal::py
