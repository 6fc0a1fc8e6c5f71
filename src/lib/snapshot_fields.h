// Field readers of the snapshot records (snapshot.json and the HNSW graph
// inside it), over the shared typed-field helpers: records whose members
// may be optional or defaulted, unsigned integers that refuse -0 as a
// float, and numbers that keep the sign of -0. Internal to the snapshot
// readers; the error texts are the record-reading texts of the format.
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

// A record's members in declaration order (also the order of its array
// form) and which of them may be left out. Bit i of `absent_ok`: an object
// may lack member i (optional, or defaulted). Bit i of `defaulted`: an
// array may end before field i (only a field with a default; an optional
// field must be given, as null, in an array).
struct RecordShape {
  std::string_view expected;
  std::span<const std::string_view> names;
  uint32_t absent_ok = 0;
  uint32_t defaulted = 0;
};

// One record in object or array form; `field(i)` reads the value of field
// i. Unknown members are skipped, a repeated one is refused at its name,
// and the first required member missing is named when the object closes.
// An array shorter than the record fails with "invalid length {i},
// expected {record} with {n} elements", i being the first field it lacks
// that has no default; a longer one with "trailing characters".
template <typename F>
Status read_record(Reader& r, const RecordShape& shape, F&& field) {
  const size_t n = shape.names.size();
  int c = r.peek();
  if (c == '[') {
    QD_TRY(r.enter());
    r.bump();
    for (size_t i = 0; i < n; ++i) {
      QD_ASSIGN_OR_RETURN(bool more, r.next_element(i == 0));
      if (!more) {
        for (size_t j = i; j < n; ++j)
          if (!((shape.defaulted >> j) & 1u)) return r.invalid_length(j, jf::with_elements(shape.expected, n));
        r.leave();
        return {};
      }
      QD_TRY(field(i));
    }
    QD_TRY(jf::close_fixed_array(r));
    r.leave();
    return {};
  }
  if (c != '{') return jf::wrong_kind(r, shape.expected);
  QD_TRY(r.enter());
  r.bump();
  uint32_t seen = 0;
  std::string scratch;
  for (bool first = true;; first = false) {
    QD_ASSIGN_OR_RETURN(bool more, r.next_member(first));
    if (!more) break;
    QD_ASSIGN_OR_RETURN(std::string_view name, jf::read_name(r, scratch));
    int i = find_name(shape.names, name);
    if (i >= 0 && ((seen >> i) & 1u)) return r.error("duplicate field `" + std::string(name) + "`");
    QD_TRY(jf::expect_colon(r));
    if (i < 0) {
      QD_TRY(r.skip_value());
      continue;
    }
    seen |= 1u << i;
    QD_TRY(field(static_cast<size_t>(i)));
  }
  r.leave();
  for (size_t i = 0; i < n; ++i)
    if (!((seen >> i) & 1u) && !((shape.absent_ok >> i) & 1u))
      return r.error("missing field `" + std::string(shape.names[i]) + "`");
  return {};
}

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
