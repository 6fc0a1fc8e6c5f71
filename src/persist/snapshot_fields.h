// Field readers of the snapshot records (snapshot.json and the HNSW graph
// inside it), where they differ from the shared typed-field helpers:
// unsigned integers that refuse -0 as a float, numbers that keep the sign
// of -0, 32-bit floats that overflow to infinity, and null for an absent
// list. Internal to the snapshot readers; the error texts are the
// record-reading texts of the format.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_reader.h"
// The typed-field helpers of the JSON records.
#include "common/json_fields.h"

namespace quendal::snapshot_fields {

namespace jf = json_fields;
using quendal::find_name;
using json::Reader;

// Records come in object or array form, read by the shared record reader
// (json_fields.h) with the shape of each record.
using jf::RecordShape;
using jf::read_record;

// An unsigned integer of at most `bits` bits written as plain digits; `type`
// names it in refusals ("u32", "u64", "usize"). A negative integer is an
// invalid value; a fraction, an exponent, -0 or a number beyond 64 bits is
// an invalid type (a float).
Result<uint64_t> read_uint(Reader& r, int bits, std::string_view type);
// Any number as a double ("f64"); -0 is -0.0.
Result<double> read_f64(Reader& r);
// Any number as the nearest 32-bit float ("f32"): an integer straight from
// its 64-bit value, any other number through the nearest double; -0 is
// -0.0, a magnitude beyond the 32-bit range an infinity.
Result<float> read_f32(Reader& r);

// Consumes a null when one is next; false (consuming nothing) otherwise.
Result<bool> read_null(Reader& r);

// An array of records; `element(item)` fills one.
template <typename T, typename F>
Status read_list(Reader& r, std::vector<T>& out, F&& element) {
  return jf::read_sequence(r, [&]() -> Status {
    T item;
    QD_TRY(element(item));
    out.push_back(std::move(item));
    return {};
  });
}

// The same, or none for null.
template <typename T, typename F>
Status read_optional_list(Reader& r, std::optional<std::vector<T>>& out, F&& element) {
  QD_ASSIGN_OR_RETURN(bool null, read_null(r));
  if (null) {
    out.reset();
    return {};
  }
  out.emplace();
  return read_list(r, *out, std::forward<F>(element));
}

// The end of a one-member variant object: its closing brace, else "expected
// value" (or the end-of-object error at the end of the input).
Status close_variant(Reader& r);

// The start of a one-member variant object, after its '{' was consumed:
// "expected value" for an empty object, "key must be a string" for a name
// that is not one.
Status variant_member_follows(Reader& r);

}  // namespace quendal::snapshot_fields
