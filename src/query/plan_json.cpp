// Writer and reader of the JSON form of steps. The writer emits each kind
// by its shape; the reader dispatches on the kind name and reads the value
// by the same shape, refusing anything else with the reader's exact
// messages. Nesting is bounded by the reader's budget, which is why both
// may recurse into nested steps.
#include "query/plan_json.h"

#include <array>

#include "common/json_writer.h"
#include "query/json_fields.h"
#include "query/score_json.h"

namespace quendal::query {

using json::Reader;
using namespace json_fields;

// ---- Writing ---------------------------------------------------------------

namespace {

// Turns plan steps into JSON text appended to a caller's string, and builds steps back from such
// text. Both directions hang on one number, the position of a kind in `Step::Kind`:
// `serialize_step` switches on it, `deserialize_step` gets it from the name and hands it to
// `read_step_body`. Nested steps go back through the same two entry points, directly or by way of
// the step list functions. Field order and member names are spelled out once in each direction, so
// a change on one side needs its twin on the other.
void write_ring(const std::vector<GeoPoint>& ring, std::string& out) {
  Fields points(out, '[');
  for (const GeoPoint& p : ring) points.item([&p](std::string& o) { Fields(o, '[').f64(p.lat).f64(p.lon).close(); });
  points.close();
}

void write_strings(const std::vector<std::string>& values, std::string& out) {
  Fields list(out, '[');
  for (const std::string& v : values) list.text(v);
  list.close();
}

// ["field",[values...]] of `WhereIn` and `ArrayContains`.
void write_field_values(const std::string& field, const std::vector<json::Value>& values,
                        std::string& out) {
  Fields(out, '[').text(field).item([&values](std::string& o) {
    Fields list(o, '[');
    for (const json::Value& v : values) list.value(v);
    list.close();
  }).close();
}

// Closes the writer's recursion: `serialize_step` calls this for nested lists, and
// `serialize_step_list` calls `serialize_step` for each element.
void write_steps(const std::vector<Step>& steps, std::string& out) { serialize_step_list(steps, out); }

}  // namespace

// Appends to `out` without clearing it, so it can write a list in the middle of a larger text. The
// comma goes before each element but the first: an empty list is `[]`, and two steps give `[a,b]`.
void serialize_step_list(const std::vector<Step>& steps, std::string& out) {
  out.push_back('[');
  for (size_t i = 0; i < steps.size(); ++i) {
    if (i > 0) out.push_back(',');
    serialize_step(steps[i], out);
  }
  out.push_back(']');
}

std::string step_list_json(const std::vector<Step>& steps) {
  std::string out;
  serialize_step_list(steps, out);
  return out;
}

// Unit kinds are their bare name; every other kind is {"Name":value} with
// the value by the kind's shape.
void serialize_step(const Step& step, std::string& out) {
  // The lookup is right because `kStepNames` follows the order of `Step::Kind`.
  const std::string_view name = kStepNames[step.index()];
  const Step::Kind& k = step.kind;
  // Unit kinds must leave before the opening brace is written. `All` gives `"All"`, while a `Take`
  // with count 5 goes on to give `{"Take":5}`.
  if (std::holds_alternative<Step::All>(k) || std::holds_alternative<Step::Leaves>(k) ||
      std::holds_alternative<Step::Roots>(k) || std::holds_alternative<Step::Distinct>(k)) {
    json::write_string(name, out);
    return;
  }
  // The name is appended without escaping, which holds as long as the names in `kStepNames` are
  // plain identifiers. The brace opened here is closed after the switch, so a case has to end in
  // `break` and not in `return`.
  out.append("{\"").append(name).append("\":");
  // Each call starts a new `Fields` on the same `out`: `tuple` for values by position, `record`
  // for named members. The chain or the named variable built from it has to end with `close()`.
  auto tuple = [&out]() { return Fields(out, '['); };
  auto record = [&out]() { return Fields(out, '{'); };
  // The case numbers are positions in `Step::Kind`. If a kind moves, its number must move too, or
  // `std::get` throws `std::bad_variant_access`. The switch has no default, so a new kind needs a
  // case here to get a value after its name.
  switch (step.index()) {
    case 0: json::write_u64(std::get<Step::One>(k).id, out); break;
    case 1: {
      Fields ids = tuple();
      for (uint64_t id : std::get<Step::Many>(k).ids) ids.u64(id);
      ids.close();
      break;
    }
    case 2: json::write_u64(std::get<Step::Collection>(k).collection_hash, out); break;
    case 3: break;  // unit kinds: written above
    case 4: json::write_u64(std::get<Step::Forward>(k).type_hash, out); break;
    case 5: json::write_u64(std::get<Step::Backward>(k).type_hash, out); break;
    case 6: json::write_u64(std::get<Step::Hops>(k).depth, out); break;
    case 7: {
      const auto& x = std::get<Step::HopsTyped>(k);
      // These names must stay the ones in `kHopsTypedFields`, by which the reader finds the
      // members.
      record().name("type_hash").u64(x.type_hash).name("min_depth").u64(x.min_depth)
          .name("max_depth").u64(x.max_depth).close();
      break;
    }
    case 8: break;
    case 9: break;
    case 10: { const auto& x = std::get<Step::WhereEq>(k); tuple().text(x.field).value(x.value).close(); break; }
    case 11: { const auto& x = std::get<Step::WhereNeq>(k); tuple().text(x.field).value(x.value).close(); break; }
    // Bounds of the range filters go through `f64`, while `WhereEq` and `WhereNeq` use `value`.
    // The reader makes the same split: `read_f64` for a bound, `r.value()` for an operand of
    // equality.
    case 12: { const auto& x = std::get<Step::WhereGt>(k); tuple().text(x.field).f64(x.value).close(); break; }
    case 13: { const auto& x = std::get<Step::WhereLt>(k); tuple().text(x.field).f64(x.value).close(); break; }
    case 14: { const auto& x = std::get<Step::WhereGte>(k); tuple().text(x.field).f64(x.value).close(); break; }
    case 15: { const auto& x = std::get<Step::WhereLte>(k); tuple().text(x.field).f64(x.value).close(); break; }
    case 16: { const auto& x = std::get<Step::WhereBetween>(k); tuple().text(x.field).f64(x.low).f64(x.high).close(); break; }
    case 17: { const auto& x = std::get<Step::WhereIn>(k); write_field_values(x.field, x.values, out); break; }
    case 18: { const auto& x = std::get<Step::ArrayContains>(k); write_field_values(x.field, x.values, out); break; }
    case 19: { const auto& x = std::get<Step::Like>(k); tuple().text(x.field).text(x.pattern).boolean(x.case_insensitive).close(); break; }
    case 20: { const auto& x = std::get<Step::StDWithin>(k); tuple().f64(x.lat).f64(x.lon).f64(x.max_meters).close(); break; }
    case 21: { const auto& x = std::get<Step::StContainsPoint>(k); tuple().f64(x.lat).f64(x.lon).close(); break; }
    case 22: write_ring(std::get<Step::StWithin>(k).ring, out); break;
    // The three ring kinds have the same value, a bare list of points, so the kind's name is what
    // tells them apart.
    case 23: write_ring(std::get<Step::StContains>(k).ring, out); break;
    case 24: write_ring(std::get<Step::StIntersects>(k).ring, out); break;
    case 25: {
      const auto& x = std::get<Step::StDistance>(k);
      tuple().text(x.field).f64(x.lat).f64(x.lon).f64(x.max_meters).close();
      break;
    }
    case 26: { const auto& x = std::get<Step::StLength>(k); tuple().text(x.field).f64(x.threshold).close(); break; }
    case 27: { const auto& x = std::get<Step::StPerimeter>(k); tuple().text(x.field).f64(x.threshold).close(); break; }
    case 28: { const auto& x = std::get<Step::StArea>(k); tuple().text(x.field).f64(x.threshold).close(); break; }
    case 29: {
      const auto& x = std::get<Step::VectorNear>(k);
      record().name("field").text(x.field).name("query").f32s(x.query).name("k").u64(x.k).close();
      break;
    }
    case 30: {
      const auto& x = std::get<Step::SearchFilter>(k);
      Fields f = tuple();
      f.text(x.query);
      // A missing `typo` is written as null and not left out, because the reader wants exactly two
      // elements. The query `cat` without it gives `["cat",null]`; a `typo` of 0 gives
      // `["cat",0]`, which stays distinct from absent.
      if (x.typo) f.u64(*x.typo);
      else f.item([](std::string& o) { o.append("null"); });
      f.close();
      break;
    }
    case 31: { const auto& x = std::get<Step::Bm25Filter>(k); tuple().text(x.field).text(x.query).f64(x.min_score).close(); break; }
    case 32: {
      // Each pair is written expression first, then its alias.
      Fields items = tuple();
      for (const auto& [expr, alias] : std::get<Step::ScoreProject>(k).items) {
        items.item([&](std::string& o) {
          Fields(o, '[').item([&expr](std::string& e) { serialize_score_expr(expr, e); }).text(alias).close();
        });
      }
      items.close();
      break;
    }
    case 33: { const auto& x = std::get<Step::WhereIsNull>(k); tuple().text(x.field).boolean(x.negated).close(); break; }
    // The inner step is the value itself, in its own complete form and with no array around it: a
    // negated `Roots` is `{"WhereNot":"Roots"}`.
    case 34: serialize_step(*std::get<Step::WhereNot>(k).inner, out); break;
    case 35: {
      // Two levels of arrays: the outer one holds the branches, each inner one the steps of a
      // branch. One branch with `Roots` and another with `Leaves` give
      // `{"WhereOr":[["Roots"],["Leaves"]]}`.
      Fields branches = tuple();
      for (const auto& branch : std::get<Step::WhereOr>(k).branches)
        branches.item([&branch](std::string& o) { write_steps(branch, o); });
      branches.close();
      break;
    }
    case 36: write_steps(std::get<Step::Intersect>(k).steps, out); break;
    case 37: write_steps(std::get<Step::Union>(k).steps, out); break;
    case 38: write_steps(std::get<Step::Subtract>(k).steps, out); break;
    case 39: write_strings(std::get<Step::GroupBy>(k).fields, out); break;
    case 40: write_steps(std::get<Step::Having>(k).conditions, out); break;
    case 41: break;
    case 42: {
      Fields keys = tuple();
      for (const auto& [field, ascending] : std::get<Step::Sort>(k).keys)
        keys.item([&](std::string& o) { Fields(o, '[').text(field).boolean(ascending).close(); });
      keys.close();
      break;
    }
    case 43: {
      const auto& x = std::get<Step::SortByVector>(k);
      record().name("field").text(x.field).name("query").f32s(x.query).name("metric")
          .item([&x](std::string& o) { serialize_vector_metric(x.metric, o); }).close();
      break;
    }
    case 44: {
      const auto& x = std::get<Step::SortByExpr>(k);
      record().name("expr").item([&x](std::string& o) { serialize_score_expr(x.expr, o); })
          .name("ascending").boolean(x.ascending).close();
      break;
    }
    case 45: json::write_u64(std::get<Step::Skip>(k).count, out); break;
    case 46: json::write_u64(std::get<Step::Take>(k).count, out); break;
    case 47: write_strings(std::get<Step::Select>(k).items, out); break;
  }
  // Pairs with the brace opened before the switch; unit kinds have already returned and never get
  // here.
  out.push_back('}');
}

// ---- Reading ---------------------------------------------------------------

namespace {

// How the value of a kind is laid out: none, one bare value, an array with a fixed number of
// fields, or an object with named members.
enum class Shape : uint8_t { Unit, Newtype, Tuple, Struct };

// Starts with `Newtype` for all kinds and then overrides the exceptions by index, so a kind
// missing from the three lists counts as `Newtype`. `Many`, the rings and the step lists belong
// there although they are arrays in JSON: the list is their one value and may have varying length,
// whereas a `Tuple` has a fixed count. The `Unit` entries steer `deserialize_step`; the other
// shapes end up in error texts.
constexpr std::array<Shape, kStepKindCount> kShapes = [] {
  std::array<Shape, kStepKindCount> s{};
  s.fill(Shape::Newtype);
  for (size_t i : {3, 8, 9, 41}) s[i] = Shape::Unit;
  for (size_t i : {10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 25, 26, 27, 28, 30, 31, 33})
    s[i] = Shape::Tuple;
  for (size_t i : {7, 29, 43, 44}) s[i] = Shape::Struct;
  return s;
}();

std::string_view shape_text(Shape shape) {
  switch (shape) {
    case Shape::Unit: return "unit variant";
    case Shape::Newtype: return "newtype variant";
    case Shape::Tuple: return "tuple variant";
    case Shape::Struct: return "struct variant";
  }
  return "";
}

// "tuple variant Step::WhereGt", the expected text of a tuple or struct.
std::string expected_text(size_t index) {
  std::string s(shape_text(kShapes[index]));
  s.append(" Step::").append(kStepNames[index]);
  return s;
}

// Tuple kinds: an array of exactly `n` fields.
template <typename F>
Status read_tuple(Reader& r, size_t index, size_t n, F&& field) {
  // The opening bracket is checked before the nesting is counted, so a value of the wrong type is
  // reported as such.
  if (r.peek() != '[') return wrong_kind(r, expected_text(index));
  QD_TRY(r.enter());
  r.bump();
  for (size_t i = 0; i < n; ++i) {
    QD_ASSIGN_OR_RETURN(bool more, r.next_element(i == 0));
    // The array ended early, and `i` is the number of fields already read. `["age"]` under
    // `WhereGt` fails here with `i` at 1 where `n` is 2.
    if (!more) return r.invalid_length(i, with_elements(expected_text(index), n));
    QD_TRY(field(i));
  }
  QD_TRY(close_fixed_array(r));
  // Undoes `enter()` on success. The error returns above skip it, which does no harm here because
  // the error is passed up and ends the whole parse.
  r.leave();
  return {};
}

// Same 64-bit range as `read_usize`; the two differ in the type name they pass on. Hashes and ids
// use this one, while `k` and the counts of `Skip` and `Take` use the other.
Result<uint64_t> read_u64(Reader& r) { return read_unsigned(r, 64, "u64"); }
Result<uint64_t> read_usize(Reader& r) { return read_unsigned(r, 64, "usize"); }
Result<uint32_t> read_u32(Reader& r) {
  QD_ASSIGN_OR_RETURN(uint64_t v, read_unsigned(r, 32, "u32"));
  // The cast relies on the width of 32 given to `read_unsigned`.
  return static_cast<uint32_t>(v);
}

Result<std::vector<GeoPoint>> read_ring(Reader& r) {
  std::vector<GeoPoint> ring;
  QD_TRY(read_sequence(r, [&]() -> Status {
    GeoPoint p;
    QD_TRY(read_pair(r, [&](size_t i) -> Status {
      // The conditional picks the member to assign to: position 0 is the latitude and position 1
      // the longitude, the order `write_ring` uses.
      QD_ASSIGN_OR_RETURN((i == 0 ? p.lat : p.lon), read_f64(r));
      return {};
    }));
    ring.push_back(p);
    return {};
  }));
  return ring;
}

Result<std::vector<std::string>> read_strings(Reader& r) {
  std::vector<std::string> out;
  QD_TRY(read_sequence(r, [&]() -> Status {
    QD_ASSIGN_OR_RETURN(std::string s, read_string(r));
    out.push_back(std::move(s));
    return {};
  }));
  return out;
}

// The two fields of a filter on one field against one value.
template <typename T>
Result<Step> read_field_value(Reader& r, size_t index) {
  // `T` needs members called `field` and `value`. The lambda fills `x` by reference, and `x`
  // becomes a step once both fields have been read; on an error the half-filled value is dropped.
  T x;
  QD_TRY(read_tuple(r, index, 2, [&](size_t i) -> Status {
    if (i == 0) {
      QD_ASSIGN_OR_RETURN(x.field, read_string(r));
    } else {
      QD_ASSIGN_OR_RETURN(x.value, r.value());
    }
    return {};
  }));
  return Step(std::move(x));
}

// ["field", float] of the range filters (`value`) and spatial measures
// (`threshold`), given the member to fill.
template <typename T, typename M>
Result<Step> read_field_f64(Reader& r, size_t index, M T::*number) {
  // `T` and `M` are both deduced from the member pointer, so callers name the member and nothing
  // else. `M` is `json::Value` for the range filters and `double` for the spatial measures.
  T x;
  QD_TRY(read_tuple(r, index, 2, [&](size_t i) -> Status {
    if (i == 0) {
      QD_ASSIGN_OR_RETURN(x.field, read_string(r));
    } else {
      QD_ASSIGN_OR_RETURN(x.*number, read_f64(r));
    }
    return {};
  }));
  return Step(std::move(x));
}

// Serves `WhereIn` and `ArrayContains`, whose second field is a list of its own nested in the
// outer pair.
template <typename T>
Result<Step> read_field_values(Reader& r, size_t index) {
  T x;
  QD_TRY(read_tuple(r, index, 2, [&](size_t i) -> Status {
    if (i == 0) {
      QD_ASSIGN_OR_RETURN(x.field, read_string(r));
    } else {
      QD_ASSIGN_OR_RETURN(x.values, deserialize_where_in_values(r));
    }
    return {};
  }));
  return Step(std::move(x));
}

// The order of names in these four lists matters: the callbacks given to `read_record` choose the
// member to fill by the position of its name. Swapping `min_depth` and `max_depth` here would swap
// the two bounds. The spelling has to agree with the `name(...)` calls in `serialize_step`.
constexpr std::array<std::string_view, 3> kHopsTypedFields = {"type_hash", "min_depth", "max_depth"};
constexpr std::array<std::string_view, 3> kVectorNearFields = {"field", "query", "k"};
constexpr std::array<std::string_view, 3> kSortByVectorFields = {"field", "query", "metric"};
constexpr std::array<std::string_view, 2> kSortByExprFields = {"expr", "ascending"};

// The value under the kind's name, read by the kind's shape.
Result<Step> read_step_body(Reader& r, size_t index) {
  // `index` must be a valid position in `Step::Kind`, since 47 and anything above it fall to the
  // default and are read as `Select`. A new kind therefore needs its own case. The cases have to
  // follow the same numbering as the writer.
  switch (index) {
    case 0: { QD_ASSIGN_OR_RETURN(uint64_t v, read_u64(r)); return Step(Step::One{v}); }
    case 1: {
      Step::Many x;
      QD_TRY(read_sequence(r, [&]() -> Status {
        QD_ASSIGN_OR_RETURN(uint64_t v, read_u64(r));
        x.ids.push_back(v);
        return {};
      }));
      return Step(std::move(x));
    }
    case 2: { QD_ASSIGN_OR_RETURN(uint64_t v, read_u64(r)); return Step(Step::Collection{v}); }
    // Unit kinds consume no input. `deserialize_step` has already read the bare name, or the null
    // of the object form.
    case 3: return Step(Step::All{});
    case 4: { QD_ASSIGN_OR_RETURN(uint64_t v, read_u64(r)); return Step(Step::Forward{v}); }
    case 5: { QD_ASSIGN_OR_RETURN(uint64_t v, read_u64(r)); return Step(Step::Backward{v}); }
    case 6: { QD_ASSIGN_OR_RETURN(uint32_t v, read_u32(r)); return Step(Step::Hops{v}); }
    case 7: {
      Step::HopsTyped x;
      QD_TRY(read_record(r, "struct variant Step::HopsTyped", kHopsTypedFields, [&](size_t i) -> Status {
        if (i == 0) {
          QD_ASSIGN_OR_RETURN(x.type_hash, read_u64(r));
        } else {
          // The two depths are 32-bit members, unlike the hash, and share this branch by position.
          QD_ASSIGN_OR_RETURN((i == 1 ? x.min_depth : x.max_depth), read_u32(r));
        }
        return {};
      }));
      return Step(x);
    }
    case 8: return Step(Step::Leaves{});
    case 9: return Step(Step::Roots{});
    case 10: return read_field_value<Step::WhereEq>(r, index);
    case 11: return read_field_value<Step::WhereNeq>(r, index);
    case 12: return read_field_f64(r, index, &Step::WhereGt::value);
    case 13: return read_field_f64(r, index, &Step::WhereLt::value);
    case 14: return read_field_f64(r, index, &Step::WhereGte::value);
    case 15: return read_field_f64(r, index, &Step::WhereLte::value);
    case 16: {
      Step::WhereBetween x;
      QD_TRY(read_tuple(r, index, 3, [&](size_t i) -> Status {
        if (i == 0) {
          QD_ASSIGN_OR_RETURN(x.field, read_string(r));
        } else {
          QD_ASSIGN_OR_RETURN((i == 1 ? x.low : x.high), read_f64(r));
        }
        return {};
      }));
      return Step(std::move(x));
    }
    case 17: return read_field_values<Step::WhereIn>(r, index);
    case 18: return read_field_values<Step::ArrayContains>(r, index);
    case 19: {
      Step::Like x;
      QD_TRY(read_tuple(r, index, 3, [&](size_t i) -> Status {
        // The flag comes last, so testing for position 2 first lets the two strings share the
        // other branch.
        if (i == 2) {
          QD_ASSIGN_OR_RETURN(x.case_insensitive, read_bool(r));
        } else {
          QD_ASSIGN_OR_RETURN((i == 0 ? x.field : x.pattern), read_string(r));
        }
        return {};
      }));
      return Step(std::move(x));
    }
    case 20: {
      Step::StDWithin x;
      QD_TRY(read_tuple(r, index, 3, [&](size_t i) -> Status {
        QD_ASSIGN_OR_RETURN((i == 0 ? x.lat : i == 1 ? x.lon : x.max_meters), read_f64(r));
        return {};
      }));
      return Step(x);
    }
    case 21: {
      Step::StContainsPoint x;
      QD_TRY(read_tuple(r, index, 2, [&](size_t i) -> Status {
        QD_ASSIGN_OR_RETURN((i == 0 ? x.lat : x.lon), read_f64(r));
        return {};
      }));
      return Step(x);
    }
    case 22: { QD_ASSIGN_OR_RETURN(auto ring, read_ring(r)); return Step(Step::StWithin{std::move(ring)}); }
    case 23: { QD_ASSIGN_OR_RETURN(auto ring, read_ring(r)); return Step(Step::StContains{std::move(ring)}); }
    case 24: { QD_ASSIGN_OR_RETURN(auto ring, read_ring(r)); return Step(Step::StIntersects{std::move(ring)}); }
    case 25: {
      Step::StDistance x;
      QD_TRY(read_tuple(r, index, 4, [&](size_t i) -> Status {
        if (i == 0) {
          QD_ASSIGN_OR_RETURN(x.field, read_string(r));
        } else {
          QD_ASSIGN_OR_RETURN((i == 1 ? x.lat : i == 2 ? x.lon : x.max_meters), read_f64(r));
        }
        return {};
      }));
      return Step(std::move(x));
    }
    case 26: return read_field_f64(r, index, &Step::StLength::threshold);
    case 27: return read_field_f64(r, index, &Step::StPerimeter::threshold);
    case 28: return read_field_f64(r, index, &Step::StArea::threshold);
    case 29: {
      Step::VectorNear x;
      QD_TRY(read_record(r, "struct variant Step::VectorNear", kVectorNearFields, [&](size_t i) -> Status {
        // Positions in `kVectorNearFields`: 0 is `field`, 1 is `query`, and the default is `k`.
        switch (i) {
          case 0: { QD_ASSIGN_OR_RETURN(x.field, read_string(r)); break; }
          case 1: { QD_ASSIGN_OR_RETURN(x.query, read_f32_list(r)); break; }
          default: { QD_ASSIGN_OR_RETURN(x.k, read_usize(r)); break; }
        }
        return {};
      }));
      return Step(std::move(x));
    }
    case 30: {
      Step::SearchFilter x;
      QD_TRY(read_tuple(r, index, 2, [&](size_t i) -> Status {
        if (i == 0) {
          QD_ASSIGN_OR_RETURN(x.query, read_string(r));
        } else if (r.peek() == 'n') {
          QD_TRY(r.literal());
        } else {
          QD_ASSIGN_OR_RETURN(x.typo, read_u32(r));
        }
        return {};
      }));
      return Step(std::move(x));
    }
    case 31: {
      Step::Bm25Filter x;
      QD_TRY(read_tuple(r, index, 3, [&](size_t i) -> Status {
        if (i == 2) {
          QD_ASSIGN_OR_RETURN(x.min_score, read_f64(r));
        } else {
          QD_ASSIGN_OR_RETURN((i == 0 ? x.field : x.query), read_string(r));
        }
        return {};
      }));
      return Step(std::move(x));
    }
    case 32: {
      Step::ScoreProject x;
      QD_TRY(read_sequence(r, [&]() -> Status {
        // A fresh pair for each element. Its expression is a default value until position 0 has
        // been read, and the pair is appended after both halves have succeeded.
        std::pair<ScoreExpr, std::string> item;
        QD_TRY(read_pair(r, [&](size_t i) -> Status {
          if (i == 0) {
            QD_ASSIGN_OR_RETURN(item.first, deserialize_score_expr(r));
          } else {
            QD_ASSIGN_OR_RETURN(item.second, read_string(r));
          }
          return {};
        }));
        x.items.push_back(std::move(item));
        return {};
      }));
      return Step(std::move(x));
    }
    case 33: {
      Step::WhereIsNull x;
      QD_TRY(read_tuple(r, index, 2, [&](size_t i) -> Status {
        if (i == 0) {
          QD_ASSIGN_OR_RETURN(x.field, read_string(r));
        } else {
          QD_ASSIGN_OR_RETURN(x.negated, read_bool(r));
        }
        return {};
      }));
      return Step(std::move(x));
    }
    case 34: {
      // The inner step may come in either form, bare name or object. Each further `WhereNot` is an
      // object that calls `enter()` again, so a long chain of negations counts against the
      // reader's nesting limit.
      QD_ASSIGN_OR_RETURN(Step inner, deserialize_step(r));
      return Step(Step::WhereNot{Box<Step>(std::move(inner))});
    }
    // `WhereOr` takes a list of lists, one per branch; the set operations and `Having` below take
    // a single flat list.
    case 35: { QD_ASSIGN_OR_RETURN(auto branches, deserialize_step_lists_slice(r)); return Step(Step::WhereOr{std::move(branches)}); }
    case 36: { QD_ASSIGN_OR_RETURN(auto steps, deserialize_step_list_slice(r)); return Step(Step::Intersect{std::move(steps)}); }
    case 37: { QD_ASSIGN_OR_RETURN(auto steps, deserialize_step_list_slice(r)); return Step(Step::Union{std::move(steps)}); }
    case 38: { QD_ASSIGN_OR_RETURN(auto steps, deserialize_step_list_slice(r)); return Step(Step::Subtract{std::move(steps)}); }
    case 39: { QD_ASSIGN_OR_RETURN(auto fields, read_strings(r)); return Step(Step::GroupBy{std::move(fields)}); }
    case 40: { QD_ASSIGN_OR_RETURN(auto steps, deserialize_step_list_slice(r)); return Step(Step::Having{std::move(steps)}); }
    case 41: return Step(Step::Distinct{});
    case 42: {
      Step::Sort x;
      QD_TRY(read_sequence(r, [&]() -> Status {
        // The pair is the field name followed by the ascending flag, so `["age",false]` sorts by
        // `age` in descending order. Keys are kept in the order given.
        std::pair<std::string, bool> key;
        QD_TRY(read_pair(r, [&](size_t i) -> Status {
          if (i == 0) {
            QD_ASSIGN_OR_RETURN(key.first, read_string(r));
          } else {
            QD_ASSIGN_OR_RETURN(key.second, read_bool(r));
          }
          return {};
        }));
        x.keys.push_back(std::move(key));
        return {};
      }));
      return Step(std::move(x));
    }
    case 43: {
      Step::SortByVector x;
      QD_TRY(read_record(r, "struct variant Step::SortByVector", kSortByVectorFields, [&](size_t i) -> Status {
        switch (i) {
          case 0: { QD_ASSIGN_OR_RETURN(x.field, read_string(r)); break; }
          case 1: { QD_ASSIGN_OR_RETURN(x.query, read_f32_list(r)); break; }
          default: { QD_ASSIGN_OR_RETURN(x.metric, deserialize_vector_metric(r)); break; }
        }
        return {};
      }));
      return Step(std::move(x));
    }
    case 44: {
      Step::SortByExpr x;
      QD_TRY(read_record(r, "struct variant Step::SortByExpr", kSortByExprFields, [&](size_t i) -> Status {
        if (i == 0) {
          QD_ASSIGN_OR_RETURN(x.expr, deserialize_score_expr(r));
        } else {
          QD_ASSIGN_OR_RETURN(x.ascending, read_bool(r));
        }
        return {};
      }));
      return Step(std::move(x));
    }
    // `Skip` and `Take` read their counts with `read_usize`, so errors name that type and not
    // `u64`.
    case 45: { QD_ASSIGN_OR_RETURN(uint64_t v, read_usize(r)); return Step(Step::Skip{v}); }
    case 46: { QD_ASSIGN_OR_RETURN(uint64_t v, read_usize(r)); return Step(Step::Take{v}); }
    // Position 47, `Select`, is handled as the default so that each path through the function
    // returns.
    default: { QD_ASSIGN_OR_RETURN(auto items, read_strings(r)); return Step(Step::Select{std::move(items)}); }
  }
}

// A unit kind in object form takes exactly null.
Status read_unit_body(Reader& r) {
  // Accepts `{"All":null}`, a longer spelling of `"All"` that `serialize_step` does not write.
  // Other values, even an empty array, are refused.
  if (r.peek() != 'n') return wrong_kind(r, "unit");
  QD_TRY(r.literal());
  return {};
}

}  // namespace

// Reads one step in either of its forms and leaves the reader just behind it, so that lists and
// `WhereNot` can carry on from there. A string must name a unit kind; an object must hold exactly
// one member, named after the kind.
Result<Step> deserialize_step(Reader& r) {
  int c = r.peek();
  if (c == '"') {
    QD_ASSIGN_OR_RETURN(std::string name, r.string());
    int index = step_identifier(name);
    // The lookup gives -1 for an unknown name, so this test has to precede the casts to `size_t`,
    // which would turn -1 into a huge index.
    if (index < 0) return unknown_variant(r, name, kStepNames);
    Shape shape = kShapes[static_cast<size_t>(index)];
    // A bare name has no value to read. Without this check, `"Take"` would reach `read_step_body`,
    // which would take whatever follows in the text for its count.
    if (shape != Shape::Unit) return r.invalid_type_text("unit variant", shape_text(shape));
    return read_step_body(r, static_cast<size_t>(index));
  }
  if (c != '{') return wrong_kind(r, "enum Step");
  QD_TRY(r.enter());
  r.bump();
  QD_ASSIGN_OR_RETURN(bool more, r.next_member(true));
  // This is the empty object `{}`, which names no kind.
  if (!more) return r.error("expected a variant name as the only member");
  QD_ASSIGN_OR_RETURN(std::string name, r.string());
  int index = step_identifier(name);
  // The name is checked before the colon, so an unknown kind is reported even when the text after
  // it is malformed too.
  if (index < 0) return unknown_variant(r, name, kStepNames);
  QD_TRY(expect_colon(r));
  // For a unit kind the null is consumed here, and the call below then builds the step without
  // reading anything.
  if (kShapes[static_cast<size_t>(index)] == Shape::Unit) QD_TRY(read_unit_body(r));
  QD_ASSIGN_OR_RETURN(Step step, read_step_body(r, static_cast<size_t>(index)));
  QD_TRY(close_variant_object(r));
  r.leave();
  return step;
}

// Keeps the steps in text order, duplicates included. It stops after the list and does not look at
// what follows, because it also reads lists nested inside a step.
Result<std::vector<Step>> deserialize_step_list_slice(Reader& r) {
  std::vector<Step> steps;
  QD_TRY(read_sequence(r, [&]() -> Status {
    QD_ASSIGN_OR_RETURN(Step s, deserialize_step(r));
    steps.push_back(std::move(s));
    return {};
  }));
  return steps;
}

Result<std::vector<std::vector<Step>>> deserialize_step_lists_slice(Reader& r) {
  std::vector<std::vector<Step>> lists;
  QD_TRY(read_sequence(r, [&]() -> Status {
    QD_ASSIGN_OR_RETURN(std::vector<Step> list, deserialize_step_list_slice(r));
    lists.push_back(std::move(list));
    return {};
  }));
  return lists;
}

// Takes values of mixed JSON kinds in one list and stores them unconverted, without sorting or
// removing duplicates.
Result<std::vector<json::Value>> deserialize_where_in_values(Reader& r) {
  std::vector<json::Value> values;
  QD_TRY(read_sequence(r, [&]() -> Status {
    QD_ASSIGN_OR_RETURN(json::Value v, r.value());
    values.push_back(std::move(v));
    return {};
  }));
  return values;
}

// Entry point for a whole text. `["Roots",{"Take":5}]` gives two steps: the string form yields
// `Roots`, and the object form yields `Take` with count 5.
Result<std::vector<Step>> parse_step_list(std::string_view text) {
  Reader r(text);
  QD_ASSIGN_OR_RETURN(std::vector<Step> steps, deserialize_step_list_slice(r));
  // The end of the text is checked at this level alone, since a nested list is normally followed
  // by more JSON.
  QD_TRY(r.finish());
  return steps;
}

}  // namespace quendal::query
