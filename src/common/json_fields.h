// Typed fields over the JSON pull reader, shared by the readers of fixed
// records (steps, score expressions, CASE items, table schemas): numbers that must fit their type,
// texts, flags, sequences, fixed-length arrays, records that come as an
// object or as an array, and tagged variants in their bare-name and
// one-member-object forms. Every refusal carries the exact message that the
// plan format promises ("invalid type: ... , expected u64" and so on).
//
// Only the record readers include this header; the templates take the
// per-field readers as lambdas so that the hot paths inline.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/variant_names.h"
#include "common/json_reader.h"
#include "common/json_writer.h"

namespace quendal::json_fields {

using json::Reader;

// ---- Writing ---------------------------------------------------------------

// Writes the fields of a tuple ('[') or a record ('{') in order, with the
// separators between them: `Fields(out, '[').text(f).f64(v).close()`, or
// with `name` before each value of a record.
class Fields {
 public:
  Fields(std::string& out, char open) : out_(out), close_(open == '[' ? ']' : '}') {
    out.push_back(open);
  }
  Fields& name(std::string_view n) {
    separate();
    out_.push_back('"');
    out_.append(n);
    out_.append("\":");
    named_ = true;
    return *this;
  }
  Fields& text(std::string_view s) { separate(); json::write_string(s, out_); return *this; }
  Fields& f64(double d) { separate(); json::write_f64(d, out_); return *this; }
  Fields& u64(uint64_t u) { separate(); json::write_u64(u, out_); return *this; }
  Fields& boolean(bool b) { separate(); out_.append(b ? "true" : "false"); return *this; }
  Fields& value(const json::Value& v) { separate(); json::write(v, out_); return *this; }
  Fields& f32s(const std::vector<float>& values);
  // Any other field, written by `write(out)`.
  template <typename F>
  Fields& item(F&& write) {
    separate();
    write(out_);
    return *this;
  }
  void close() { out_.push_back(close_); }

 private:
  void separate() {
    if (named_) named_ = false;
    else if (!first_) out_.push_back(',');
    first_ = false;
  }

  std::string& out_;
  char close_;
  bool first_ = true;
  bool named_ = false;
};

// ---- Reading ---------------------------------------------------------------

// A name (a variant tag or a member name) at the reader. A name without
// escapes is returned as a view into the text, without a copy; otherwise
// it is decoded into `scratch` and the view is of that.
Result<std::string_view> read_name(Reader& r, std::string& scratch);

// The refusal of the value at the reader when it is not what `expected`
// names: a container is reported at its opening bracket ("sequence",
// "map"); a scalar is read first and reported after it.
Error wrong_kind(Reader& r, std::string_view expected);

// "unknown variant `name`, expected one of `A`, `B`, ..." after the name.
Error unknown_variant(const Reader& r, std::string_view name,
                      std::span<const std::string_view> names);


// A number of any kind; any other value is refused as not `type`. When
// `negative` is given it tells whether the text began with '-' (the reader
// gives "-0" as the integer 0, so only the text shows its sign).
Result<json::Value> read_number(Reader& r, std::string_view type, bool* negative = nullptr);
// A number read by read_number as a non-negative integer that fits `bits`;
// a negative integer is an invalid value, any other number an invalid
// type.
Result<uint64_t> unsigned_value(Reader& r, const json::Value& v, int bits, std::string_view type);

// Integer fields take non-negative integers that fit `bits`; `type` is the
// type's name in messages ("u64", "usize", "u32").
Result<uint64_t> read_unsigned(Reader& r, int bits, std::string_view type);
// The same, except that an integer written without fraction or exponent
// that does not fit 64 bits is refused as out of range (invalid value),
// never read through a float.
Result<uint64_t> read_unsigned_exact(Reader& r, int bits, std::string_view type);
// Any JSON number as a double; null and every other kind are refused.
Result<double> read_f64(Reader& r);
// Any JSON number as the nearest 32-bit float; a number beyond the range
// of finite 32-bit floats is refused.
Result<float> read_f32(Reader& r);
Result<bool> read_bool(Reader& r);
// The same, into a field.
Status read_f64_into(Reader& r, double& out);
Status read_bool_into(Reader& r, bool& out);
// A string into `out`; one copy from the text when it holds no escapes.
Status read_string_into(Reader& r, std::string& out);
// An array of 32-bit floats into `out`.
Status read_f32_list_into(Reader& r, std::vector<float>& out);

// The ':' after a member name.
Status expect_colon(Reader& r);
// The '}' that closes a one-member variant object.
Status close_variant_object(Reader& r);
// After a fixed number of elements, only the closing ']' may follow.
Status close_fixed_array(Reader& r);

// A variant without data, given as its bare name or as {"Name":null};
// `what` names the type when the value is neither ("enum CmpOp").
Result<int> read_unit_variant(Reader& r, std::span<const std::string_view> names,
                              std::string_view what);

// A sequence: `element` is called once per element.
template <typename F>
Status read_sequence(Reader& r, F&& element) {
  if (r.peek() != '[') return wrong_kind(r, "a sequence");
  QD_TRY(r.enter());
  r.bump();
  for (bool first = true;; first = false) {
    QD_ASSIGN_OR_RETURN(bool more, r.next_element(first));
    if (!more) break;
    QD_TRY(element());
  }
  r.leave();
  return {};
}

// The length text of a record or tuple: "<expected> with N element(s)".
std::string with_elements(std::string_view expected, size_t n);

// An array of exactly `n` elements. `expected` names the shape in an
// invalid-type message; an invalid-length message names it too, followed
// by " with N elements" when `counted` (tuples and records; not pairs).
template <typename F>
Status read_fixed_array(Reader& r, size_t n, std::string_view expected, bool counted,
                        F&& field) {
  if (r.peek() != '[') return wrong_kind(r, expected);
  QD_TRY(r.enter());
  r.bump();
  for (size_t i = 0; i < n; ++i) {
    QD_ASSIGN_OR_RETURN(bool more, r.next_element(i == 0));
    if (!more) return r.invalid_length(i, counted ? with_elements(expected, n) : std::string(expected));
    QD_TRY(field(i));
  }
  QD_TRY(close_fixed_array(r));
  r.leave();
  return {};
}

// A pair: an array of exactly two elements.
template <typename F>
Status read_pair(Reader& r, F&& field) {
  return read_fixed_array(r, 2, "a tuple of size 2", false, std::forward<F>(field));
}

// The shape of a record: its name in messages ("struct FieldDef"), its
// member names in declaration order (also the order of its array form),
// and which of them may be left out. Bit i of `absent_ok`: an object may
// lack member i (optional, or defaulted). Bit i of `defaulted`: an array
// may end before field i. A field left out keeps the caller's default. An
// array longer than the member list is refused with "trailing
// characters", or, for a record read from a buffered value, with "invalid
// length N, expected M elements in sequence".
struct RecordShape {
  std::string_view expected;
  std::span<const std::string_view> names;
  uint32_t absent_ok = 0;
  uint32_t defaulted = 0;
  bool overlong_as_length = false;
};

// The bits of fields `first` and after: the fields that may be left out
// of a record whose first `first` fields are required.
constexpr uint32_t fields_from(size_t first) { return first >= 32 ? 0 : ~((uint32_t{1} << first) - 1); }

// "invalid length N, expected M elements in sequence" after counting the
// elements still to come of an array that has had `read` already.
Error overlong_array(Reader& r, size_t read, size_t expected);

// A record of named fields: an object whose members come in any order
// (unknown names skipped with their values, a repeated one refused at its
// name, the first required member missing named when the object closes),
// or an array of the field values in field order. An array shorter than
// the record fails with "invalid length {i}, expected {record} with {n}
// elements", i being the first field it lacks that has no default.
// `field(i)` reads field i.
template <typename F>
Status read_record(Reader& r, const RecordShape& shape, F&& field) {
  const auto& names = shape.names;
  int c = r.peek();
  if (c == '[') {
    QD_TRY(r.enter());
    r.bump();
    for (size_t i = 0; i < names.size(); ++i) {
      QD_ASSIGN_OR_RETURN(bool more, r.next_element(i == 0));
      if (!more) {
        for (size_t j = i; j < names.size(); ++j)
          if (!((shape.defaulted >> j) & 1u))
            return r.invalid_length(j, with_elements(shape.expected, names.size()));
        r.leave();
        return {};
      }
      QD_TRY(field(i));
    }
    if (shape.overlong_as_length) {
      QD_ASSIGN_OR_RETURN(bool more, r.next_element(names.empty()));
      if (more) return overlong_array(r, names.size(), names.size());
    } else {
      QD_TRY(close_fixed_array(r));
    }
    r.leave();
    return {};
  }
  if (c != '{') return wrong_kind(r, shape.expected);
  QD_TRY(r.enter());
  r.bump();
  uint32_t seen = 0;
  std::string scratch;
  for (bool first = true;; first = false) {
    QD_ASSIGN_OR_RETURN(bool more, r.next_member(first));
    if (!more) break;
    QD_ASSIGN_OR_RETURN(std::string_view name, read_name(r, scratch));
    int i = find_name(names, name);
    if (i >= 0 && (seen & (1u << i)))
      return r.error("duplicate field `" + std::string(name) + "`");
    QD_TRY(expect_colon(r));
    if (i < 0) {
      QD_TRY(r.skip_value());
      continue;
    }
    seen |= 1u << i;
    QD_TRY(field(static_cast<size_t>(i)));
  }
  r.leave();
  for (size_t i = 0; i < names.size(); ++i)
    if (!((seen >> i) & 1u) && !((shape.absent_ok >> i) & 1u))
      return r.error("missing field `" + std::string(names[i]) + "`");
  return {};
}

// A record whose fields are all required.
template <typename F>
Status read_record(Reader& r, std::string_view expected,
                   std::span<const std::string_view> names, F&& field) {
  return read_record(r, RecordShape{expected, names}, std::forward<F>(field));
}

// A map: an object whose members are all read by `member(name)`, in
// document order; a name met twice is read twice.
template <typename F>
Status read_map(Reader& r, F&& member) {
  if (r.peek() != '{') return wrong_kind(r, "a map");
  QD_TRY(r.enter());
  r.bump();
  std::string scratch;
  for (bool first = true;; first = false) {
    QD_ASSIGN_OR_RETURN(bool more, r.next_member(first));
    if (!more) break;
    QD_ASSIGN_OR_RETURN(std::string_view name, read_name(r, scratch));
    QD_TRY(expect_colon(r));
    QD_TRY(member(name));
  }
  r.leave();
  return {};
}

}  // namespace quendal::json_fields
