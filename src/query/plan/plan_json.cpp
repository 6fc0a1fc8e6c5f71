// Writer and reader of the JSON form of steps. The writer emits each kind
// by its shape; the reader dispatches on the kind name and reads the value
// by the same shape, refusing anything else with the reader's exact
// messages. Nesting is bounded by the reader's budget, which is why both
// may recurse into nested steps.
#include "query/plan/plan_json.h"

#include <array>

#include "common/json_writer.h"
#include "common/json_fields.h"
#include "query/plan/score_json.h"

namespace quendal::query {

using json::Reader;
using namespace json_fields;

// ---- Writing ---------------------------------------------------------------

namespace {

// Writes a polygon ring as an array of [lat, lon] pairs, latitude first: two points give
// [[1.0,2.0],[3.0,4.0]]. read_ring_into takes the pairs in the same order, so swapping them on one
// side alone would silently exchange the axes of stored plans.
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
  // The values form an array of their own inside the pair, as in ["tag",["a","b"]]. However many
  // values there are, the outer array keeps two elements, which is the count read_field_values
  // asks for.
  Fields(out, '[').text(field).item([&values](std::string& o) {
    Fields list(o, '[');
    for (const json::Value& v : values) list.value(v);
    list.close();
  }).close();
}

// Closes the recursion of the writer: serialize_step comes here for nested lists, and the list
// writer calls serialize_step for each element.
void write_steps(const std::vector<Step>& steps, std::string& out) { serialize_step_list(steps, out); }

}  // namespace

// Appends to `out` without clearing it, so it can write a sub-plan into the middle of an enclosing
// step. An empty list gives [].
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
  // The name is looked up by the variant's index, so kStepNames has to keep the order of the
  // alternatives of Step::Kind. If the two drift apart, steps are written under another kind's
  // name.
  const std::string_view name = kStepNames[step.index()];
  const Step::Kind& k = step.kind;
  // These four kinds must return before the object is opened, because their cases in the switch
  // write nothing: without this test `All` would come out as {"All":}, which is not JSON. The same
  // four are marked Unit in kShapes, and a new kind without fields has to be added in both places.
  if (std::holds_alternative<Step::All>(k) || std::holds_alternative<Step::Leaves>(k) ||
      std::holds_alternative<Step::Roots>(k) || std::holds_alternative<Step::Distinct>(k)) {
    json::write_string(name, out);
    return;
  }
  // The name goes out unescaped here, unlike in the bare form above, so a kind name must not hold
  // characters that JSON escapes.
  out.append("{\"").append(name).append("\":");
  auto tuple = [&out]() { return Fields(out, '['); };
  auto record = [&out]() { return Fields(out, '{'); };
  switch (kind_id(step)) {
    case StepKind::One: json::write_u64(std::get<Step::One>(k).id, out); break;
    // A list held in one field is the value itself, giving {"Many":[1,2]} and not a list inside a
    // tuple. The reader therefore takes it with read_sequence, which is given no expected length,
    // instead of read_tuple.
    case StepKind::Many: {
      Fields ids = tuple();
      for (uint64_t id : std::get<Step::Many>(k).ids) ids.u64(id);
      ids.close();
      break;
    }
    case StepKind::Collection: json::write_u64(std::get<Step::Collection>(k).collection_hash, out); break;
    case StepKind::All: break;  // unit kinds: written above
    case StepKind::Forward: json::write_u64(std::get<Step::Forward>(k).type_hash, out); break;
    case StepKind::Backward: json::write_u64(std::get<Step::Backward>(k).type_hash, out); break;
    case StepKind::Hops: json::write_u64(std::get<Step::Hops>(k).depth, out); break;
    // The member names and their order repeat kHopsTypedFields, the table the reader matches
    // against. Renaming a member here alone makes the reader miss it.
    case StepKind::HopsTyped: {
      const auto& x = std::get<Step::HopsTyped>(k);
      record().name("type_hash").u64(x.type_hash).name("min_depth").u64(x.min_depth)
          .name("max_depth").u64(x.max_depth).close();
      break;
    }
    case StepKind::Leaves: break;
    case StepKind::Roots: break;
    // WhereEq and WhereNeq read back whatever JSON value is stored here, but the four range kinds
    // below go back through read_field_number. Their value has to be a number for the text to be
    // readable again.
    case StepKind::WhereEq: { const auto& x = std::get<Step::WhereEq>(k); tuple().text(x.field).value(x.value).close(); break; }
    case StepKind::WhereNeq: { const auto& x = std::get<Step::WhereNeq>(k); tuple().text(x.field).value(x.value).close(); break; }
    case StepKind::WhereGt: { const auto& x = std::get<Step::WhereGt>(k); tuple().text(x.field).value(x.value).close(); break; }
    case StepKind::WhereLt: { const auto& x = std::get<Step::WhereLt>(k); tuple().text(x.field).value(x.value).close(); break; }
    case StepKind::WhereGte: { const auto& x = std::get<Step::WhereGte>(k); tuple().text(x.field).value(x.value).close(); break; }
    case StepKind::WhereLte: { const auto& x = std::get<Step::WhereLte>(k); tuple().text(x.field).value(x.value).close(); break; }
    case StepKind::WhereBetween: { const auto& x = std::get<Step::WhereBetween>(k); tuple().text(x.field).value(x.low).value(x.high).close(); break; }
    case StepKind::WhereIn: { const auto& x = std::get<Step::WhereIn>(k); write_field_values(x.field, x.values, out); break; }
    case StepKind::ArrayContains: { const auto& x = std::get<Step::ArrayContains>(k); write_field_values(x.field, x.values, out); break; }
    case StepKind::Like: { const auto& x = std::get<Step::Like>(k); tuple().text(x.field).text(x.pattern).boolean(x.case_insensitive).close(); break; }
    // This kind carries no field name: its three elements are all floats, as in [48.5,2.25,100.0].
    // StDistance below has the same three after a field name, hence four elements.
    case StepKind::StDWithin: { const auto& x = std::get<Step::StDWithin>(k); tuple().f64(x.lat).f64(x.lon).f64(x.max_meters).close(); break; }
    case StepKind::StContainsPoint: { const auto& x = std::get<Step::StContainsPoint>(k); tuple().f64(x.lat).f64(x.lon).close(); break; }
    case StepKind::StWithin: write_ring(std::get<Step::StWithin>(k).ring, out); break;
    case StepKind::StContains: write_ring(std::get<Step::StContains>(k).ring, out); break;
    case StepKind::StIntersects: write_ring(std::get<Step::StIntersects>(k).ring, out); break;
    case StepKind::StDistance: {
      const auto& x = std::get<Step::StDistance>(k);
      tuple().text(x.field).f64(x.lat).f64(x.lon).f64(x.max_meters).close();
      break;
    }
    case StepKind::StLength: { const auto& x = std::get<Step::StLength>(k); tuple().text(x.field).f64(x.threshold).close(); break; }
    case StepKind::StPerimeter: { const auto& x = std::get<Step::StPerimeter>(k); tuple().text(x.field).f64(x.threshold).close(); break; }
    case StepKind::StArea: { const auto& x = std::get<Step::StArea>(k); tuple().text(x.field).f64(x.threshold).close(); break; }
    case StepKind::VectorNear: {
      const auto& x = std::get<Step::VectorNear>(k);
      record().name("field").text(x.field).name("query").f32s(x.query).name("k").u64(x.k).close();
      break;
    }
    case StepKind::SearchFilter: {
      const auto& x = std::get<Step::SearchFilter>(k);
      // The tuple is kept in a variable because its second element depends on a condition and
      // cannot be part of one chained expression.
      Fields f = tuple();
      f.text(x.query);
      // A missing `typo` is written as null rather than left out, since the reader wants exactly
      // two elements. ["cat",null] and ["cat",0] are different steps: the first has no value, the
      // second has the value zero.
      if (x.typo) f.u64(*x.typo);
      else f.item([](std::string& o) { o.append("null"); });
      f.close();
      break;
    }
    case StepKind::Bm25Filter: { const auto& x = std::get<Step::Bm25Filter>(k); tuple().text(x.field).text(x.query).f64(x.min_score).close(); break; }
    case StepKind::ScoreProject: {
      // Each pair is written expression first, then its alias.
      Fields items = tuple();
      for (const auto& item : std::get<Step::ScoreProject>(k).items) {
        items.item([&item](std::string& o) {
          Fields(o, '[').item([&item](std::string& e) { serialize_score_expr(item.first, e); }).text(item.second).close();
        });
      }
      items.close();
      break;
    }
    case StepKind::WhereIsNull: { const auto& x = std::get<Step::WhereIsNull>(k); tuple().text(x.field).boolean(x.negated).close(); break; }
    // The inner step is written directly as the value, with no array around it:
    // {"WhereNot":{"WhereEq":["a",1]}}, or {"WhereNot":"All"} for a unit kind. `inner` is
    // dereferenced without a test, so it must hold a step.
    case StepKind::WhereNot: serialize_step(*std::get<Step::WhereNot>(k).inner, out); break;
    // Two levels of arrays: the outer one holds the branches and each branch is a step list of its
    // own. Two branches of two steps and one step give [[s1,s2],[s3]], so a branch of one step
    // still needs its brackets.
    case StepKind::WhereOr: {
      Fields branches = tuple();
      for (const auto& branch : std::get<Step::WhereOr>(k).branches)
        branches.item([&branch](std::string& o) { write_steps(branch, o); });
      branches.close();
      break;
    }
    case StepKind::Intersect: write_steps(std::get<Step::Intersect>(k).steps, out); break;
    case StepKind::Union: write_steps(std::get<Step::Union>(k).steps, out); break;
    case StepKind::Subtract: write_steps(std::get<Step::Subtract>(k).steps, out); break;
    case StepKind::GroupBy: write_strings(std::get<Step::GroupBy>(k).fields, out); break;
    case StepKind::Having: write_steps(std::get<Step::Having>(k).conditions, out); break;
    case StepKind::Distinct: break;
    // Each key is a pair of name and flag, [["age",true],["name",false]]. The order of the pairs
    // is the order of `keys` and is kept on reading.
    case StepKind::Sort: {
      Fields keys = tuple();
      for (const auto& key : std::get<Step::Sort>(k).keys)
        keys.item([&key](std::string& o) { Fields(o, '[').text(key.first).boolean(key.second).close(); });
      keys.close();
      break;
    }
    // The metric is written through item() because serialize_vector_metric produces its own JSON,
    // which must go in as it is and not be quoted again as text.
    case StepKind::SortByVector: {
      const auto& x = std::get<Step::SortByVector>(k);
      record().name("field").text(x.field).name("query").f32s(x.query).name("metric")
          .item([&x](std::string& o) { serialize_vector_metric(x.metric, o); }).close();
      break;
    }
    case StepKind::SortByExpr: {
      const auto& x = std::get<Step::SortByExpr>(k);
      record().name("expr").item([&x](std::string& o) { serialize_score_expr(x.expr, o); })
          .name("ascending").boolean(x.ascending).close();
      break;
    }
    case StepKind::Skip: json::write_u64(std::get<Step::Skip>(k).count, out); break;
    case StepKind::Take: json::write_u64(std::get<Step::Take>(k).count, out); break;
    case StepKind::Select: write_strings(std::get<Step::Select>(k).items, out); break;
  }
  // Closes the object opened before the switch. Each case must have closed its own array or record
  // by now, or the brackets would not match.
  out.push_back('}');
}

// ---- Reading ---------------------------------------------------------------
//
// Steps are read in place: each reader fills the step, list or field it is
// given, so a value is built where it will live instead of being moved up
// through every level of the reader.

namespace {

// How a kind's fields appear under its name. Newtype is one value, which may itself be an array of
// any length, as for Many; Tuple is an array whose length is fixed by the kind, as for WhereEq.
enum class Shape : uint8_t { Unit, Newtype, Tuple, Struct };

// Indexed by the StepKind value, with Newtype for every index not listed below. The table serves
// the error texts and the test for unit kinds, while the reading itself follows the cases of
// read_step_body. The two must agree: a kind marked Unit by mistake would be asked for null in
// object form, and a wrong Tuple or Struct mark would misname the expected form in a message.
// Inserting a kind in the middle shifts the numbers after it.
constexpr std::array<Shape, kStepKindCount> kShapes = [] {
  std::array<Shape, kStepKindCount> s{};
  s.fill(Shape::Newtype);
  for (size_t i : {3, 8, 9, 41}) s[i] = Shape::Unit;
  for (size_t i : {10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 25, 26, 27, 28, 30, 31, 33})
    s[i] = Shape::Tuple;
  for (size_t i : {7, 29, 43, 44}) s[i] = Shape::Struct;
  return s;
}();

// These texts become part of the reader's error messages, so a change here changes what callers
// see.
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
  // The type is tested before anything is consumed, so the error is raised at the value itself and
  // names the kind, such as "tuple variant Step::WhereGt".
  if (r.peek() != '[') return wrong_kind(r, expected_text(index));
  // Entering spends one level of the nesting budget and has to come before the fields are read,
  // since a field may nest further. The matching leave() gives the level back once the array is
  // closed.
  QD_TRY(r.enter());
  r.bump();
  for (size_t i = 0; i < n; ++i) {
    QD_ASSIGN_OR_RETURN(bool more, r.next_element(i == 0));
    // The number of elements found so far is reported against the number wanted. For ["age",1]
    // read with n = 3, the fields 0 and 1 are taken, then i = 2 finds no more and the error
    // carries length 2.
    if (!more) return r.invalid_length(i, with_elements(expected_text(index), n));
    QD_TRY(field(i));
  }
  QD_TRY(close_fixed_array(r));
  r.leave();
  return {};
}

// Declared ahead because the readers are mutually recursive: a step may hold a list, and the list
// reader calls back into the step reader.
Status read_step_into(Reader& r, Step& out);

Status read_steps_into(Reader& r, std::vector<Step>& steps) {
  return read_sequence(r, [&]() -> Status {
    // The step is appended empty and then filled in place. The reference from back() stays valid
    // during the call because nested steps go into vectors of their own, so `steps` does not grow
    // until the next element. After an error the last element may be half filled, and the list
    // must be dropped.
    steps.emplace_back();
    return read_step_into(r, steps.back());
  });
}

Status read_step_lists_into(Reader& r, std::vector<std::vector<Step>>& lists) {
  return read_sequence(r, [&]() -> Status {
    lists.emplace_back();
    // Each branch is read by the same function as a whole plan, so a branch that is a lone step
    // without its own array is refused.
    return read_steps_into(r, lists.back());
  });
}

Status read_values_into(Reader& r, std::vector<json::Value>& values) {
  return read_sequence(r, [&]() -> Status {
    QD_ASSIGN_OR_RETURN(json::Value v, r.value());
    values.push_back(std::move(v));
    return {};
  });
}

// The width goes to read_unsigned as the limit and the last argument as the type named in
// messages. read_usize_into differs from this function in that name alone, so the choice between
// them affects error texts, not the accepted range.
Status read_u64_into(Reader& r, uint64_t& out) {
  QD_ASSIGN_OR_RETURN(out, read_unsigned(r, 64, "u64"));
  return {};
}

Status read_usize_into(Reader& r, uint64_t& out) {
  QD_ASSIGN_OR_RETURN(out, read_unsigned(r, 64, "usize"));
  return {};
}

Status read_u32_into(Reader& r, uint32_t& out) {
  QD_ASSIGN_OR_RETURN(uint64_t v, read_unsigned(r, 32, "u32"));
  // The cast loses nothing because read_unsigned was given 32 bits as its limit: 4294967295
  // passes, while 4294967296 does not fit.
  out = static_cast<uint32_t>(v);
  return {};
}

Status read_ring_into(Reader& r, std::vector<GeoPoint>& ring) {
  return read_sequence(r, [&]() -> Status {
    // `p` points into the ring and is used before the next emplace_back, which may move the
    // points. Index 0 of the pair is the latitude, as the writer has it.
    GeoPoint& p = ring.emplace_back();
    return read_pair(r, [&](size_t i) { return read_f64_into(r, i == 0 ? p.lat : p.lon); });
  });
}

Status read_strings_into(Reader& r, std::vector<std::string>& out) {
  return read_sequence(r, [&]() -> Status { return read_string_into(r, out.emplace_back()); });
}

// ["field", value] of `WhereEq` and `WhereNeq`.
template <typename T>
Status read_field_value(Reader& r, size_t index, T& x) {
  return read_tuple(r, index, 2, [&](size_t i) -> Status {
    if (i == 0) return read_string_into(r, x.field);
    // Any JSON value is accepted here, text and null included, unlike the range filters, which go
    // through read_number_into.
    QD_ASSIGN_OR_RETURN(x.value, r.value());
    return {};
  });
}

// A number as written: an integer stays an integer, so an exact bound
// reads back exact (a plan written when bounds were floats reads as
// before).
Status read_number_into(Reader& r, json::Value& out) {
  QD_ASSIGN_OR_RETURN(out, read_number(r, "f64"));
  return {};
}

// ["field", number] of the range filters.
Status read_field_number(Reader& r, size_t index, std::string& field, json::Value& number) {
  // Taking `field` and `number` as separate references instead of the step lets four kinds with
  // different types share one function without a template.
  return read_tuple(r, index, 2, [&](size_t i) {
    return i == 0 ? read_string_into(r, field) : read_number_into(r, number);
  });
}

// ["field", float] of the spatial measures.
Status read_field_f64(Reader& r, size_t index, std::string& field, double& number) {
  return read_tuple(r, index, 2, [&](size_t i) {
    return i == 0 ? read_string_into(r, field) : read_f64_into(r, number);
  });
}

// ["field", [values]] of `WhereIn` and `ArrayContains`.
template <typename T>
Status read_field_values(Reader& r, size_t index, T& x) {
  return read_tuple(r, index, 2, [&](size_t i) {
    return i == 0 ? read_string_into(r, x.field) : read_values_into(r, x.values);
  });
}

// The position of a name in these tables is the index that read_record hands to the lambda in
// read_step_body. For HopsTyped, 0 is type_hash, 1 is min_depth and 2 is max_depth, so reordering
// a table without its lambda puts values into the wrong fields.
constexpr std::array<std::string_view, 3> kHopsTypedFields = {"type_hash", "min_depth", "max_depth"};
constexpr std::array<std::string_view, 3> kVectorNearFields = {"field", "query", "k"};
constexpr std::array<std::string_view, 3> kSortByVectorFields = {"field", "query", "metric"};
constexpr std::array<std::string_view, 2> kSortByExprFields = {"expr", "ascending"};

// The value under the kind's name, read by the kind's shape into `out`.
Status read_step_body(Reader& r, size_t index, Step& out) {
  // emplace replaces the alternative held by `out` and returns a reference into it. That reference
  // stays good until the next emplace on `k`, which is why each case makes its alternative once
  // and then fills it.
  Step::Kind& k = out.kind;
  // The index comes from the position of the name, so kStepNames and the values of StepKind must
  // run in the same order.
  switch (static_cast<StepKind>(index)) {
    case StepKind::One: return read_u64_into(r, k.emplace<Step::One>().id);
    case StepKind::Many: {
      auto& ids = k.emplace<Step::Many>().ids;
      return read_sequence(r, [&]() { return read_u64_into(r, ids.emplace_back()); });
    }
    case StepKind::Collection: return read_u64_into(r, k.emplace<Step::Collection>().collection_hash);
    // Nothing is read for a unit kind. Its bare name, or the null of the object form, has already
    // been consumed by read_step_into.
    case StepKind::All: k.emplace<Step::All>(); return {};
    case StepKind::Forward: return read_u64_into(r, k.emplace<Step::Forward>().type_hash);
    case StepKind::Backward: return read_u64_into(r, k.emplace<Step::Backward>().type_hash);
    case StepKind::Hops: return read_u32_into(r, k.emplace<Step::Hops>().depth);
    case StepKind::HopsTyped: {
      auto& x = k.emplace<Step::HopsTyped>();
      return read_record(r, "struct variant Step::HopsTyped", kHopsTypedFields, [&](size_t i) {
        // The hash uses the full 64 bits, while both depths are limited to 32.
        return i == 0 ? read_u64_into(r, x.type_hash) : read_u32_into(r, i == 1 ? x.min_depth : x.max_depth);
      });
    }
    case StepKind::Leaves: k.emplace<Step::Leaves>(); return {};
    case StepKind::Roots: k.emplace<Step::Roots>(); return {};
    case StepKind::WhereEq: return read_field_value(r, index, k.emplace<Step::WhereEq>());
    case StepKind::WhereNeq: return read_field_value(r, index, k.emplace<Step::WhereNeq>());
    case StepKind::WhereGt: { auto& x = k.emplace<Step::WhereGt>(); return read_field_number(r, index, x.field, x.value); }
    case StepKind::WhereLt: { auto& x = k.emplace<Step::WhereLt>(); return read_field_number(r, index, x.field, x.value); }
    case StepKind::WhereGte: { auto& x = k.emplace<Step::WhereGte>(); return read_field_number(r, index, x.field, x.value); }
    case StepKind::WhereLte: { auto& x = k.emplace<Step::WhereLte>(); return read_field_number(r, index, x.field, x.value); }
    case StepKind::WhereBetween: {
      auto& x = k.emplace<Step::WhereBetween>();
      // The lower bound comes first: ["age",18,65] sets low to 18 and high to 65. Their order is
      // not compared here, so ["age",65,18] is read as written.
      return read_tuple(r, index, 3, [&](size_t i) {
        return i == 0 ? read_string_into(r, x.field) : read_number_into(r, i == 1 ? x.low : x.high);
      });
    }
    case StepKind::WhereIn: return read_field_values(r, index, k.emplace<Step::WhereIn>());
    case StepKind::ArrayContains: return read_field_values(r, index, k.emplace<Step::ArrayContains>());
    case StepKind::Like: {
      auto& x = k.emplace<Step::Like>();
      return read_tuple(r, index, 3, [&](size_t i) {
        // The flag is tested first because the other two elements share the string reader: index 0
        // is the field, 1 the pattern and 2 the flag.
        return i == 2 ? read_bool_into(r, x.case_insensitive) : read_string_into(r, i == 0 ? x.field : x.pattern);
      });
    }
    case StepKind::StDWithin: {
      auto& x = k.emplace<Step::StDWithin>();
      return read_tuple(r, index, 3, [&](size_t i) {
        return read_f64_into(r, i == 0 ? x.lat : i == 1 ? x.lon : x.max_meters);
      });
    }
    case StepKind::StContainsPoint: {
      auto& x = k.emplace<Step::StContainsPoint>();
      return read_tuple(r, index, 2, [&](size_t i) { return read_f64_into(r, i == 0 ? x.lat : x.lon); });
    }
    case StepKind::StWithin: return read_ring_into(r, k.emplace<Step::StWithin>().ring);
    case StepKind::StContains: return read_ring_into(r, k.emplace<Step::StContains>().ring);
    case StepKind::StIntersects: return read_ring_into(r, k.emplace<Step::StIntersects>().ring);
    case StepKind::StDistance: {
      auto& x = k.emplace<Step::StDistance>();
      return read_tuple(r, index, 4, [&](size_t i) {
        // One text followed by three floats. Both arms of the outer choice must return the same
        // type, which is why it picks a reader call and the inner choice picks the target.
        return i == 0 ? read_string_into(r, x.field) : read_f64_into(r, i == 1 ? x.lat : i == 2 ? x.lon : x.max_meters);
      });
    }
    case StepKind::StLength: { auto& x = k.emplace<Step::StLength>(); return read_field_f64(r, index, x.field, x.threshold); }
    case StepKind::StPerimeter: { auto& x = k.emplace<Step::StPerimeter>(); return read_field_f64(r, index, x.field, x.threshold); }
    case StepKind::StArea: { auto& x = k.emplace<Step::StArea>(); return read_field_f64(r, index, x.field, x.threshold); }
    case StepKind::VectorNear: {
      auto& x = k.emplace<Step::VectorNear>();
      return read_record(r, "struct variant Step::VectorNear", kVectorNearFields, [&](size_t i) {
        return i == 0 ? read_string_into(r, x.field) : i == 1 ? read_f32_list_into(r, x.query) : read_usize_into(r, x.k);
      });
    }
    case StepKind::SearchFilter: {
      auto& x = k.emplace<Step::SearchFilter>();
      return read_tuple(r, index, 2, [&](size_t i) -> Status {
        if (i == 0) return read_string_into(r, x.query);
        // In JSON a value starting with n can be nothing but null, so one character decides.
        // literal() must still consume the word, or the closing of the tuple would meet it.
        if (r.peek() == 'n') {
          QD_TRY(r.literal());
          return {};
        }
        // emplace() makes the optional hold a number before it is read, so it must not run on the
        // null path above, where `typo` stays empty.
        return read_u32_into(r, x.typo.emplace());
      });
    }
    case StepKind::Bm25Filter: {
      auto& x = k.emplace<Step::Bm25Filter>();
      return read_tuple(r, index, 3, [&](size_t i) {
        return i == 2 ? read_f64_into(r, x.min_score) : read_string_into(r, i == 0 ? x.field : x.query);
      });
    }
    case StepKind::ScoreProject: {
      auto& items = k.emplace<Step::ScoreProject>().items;
      return read_sequence(r, [&]() {
        auto& item = items.emplace_back();
        return read_pair(r, [&](size_t i) {
          return i == 0 ? read_score_expr_into(r, item.first) : read_string_into(r, item.second);
        });
      });
    }
    case StepKind::WhereIsNull: {
      auto& x = k.emplace<Step::WhereIsNull>();
      return read_tuple(r, index, 2, [&](size_t i) {
        return i == 0 ? read_string_into(r, x.field) : read_bool_into(r, x.negated);
      });
    }
    case StepKind::WhereNot: {
      auto& x = k.emplace<Step::WhereNot>();
      // The box needs a step in it before the reader can fill one, since read_step_into writes to
      // an existing object. The default step put here is replaced by the kind that is read.
      x.inner = Box<Step>(Step());
      return read_step_into(r, *x.inner);
    }
    case StepKind::WhereOr: return read_step_lists_into(r, k.emplace<Step::WhereOr>().branches);
    case StepKind::Intersect: return read_steps_into(r, k.emplace<Step::Intersect>().steps);
    case StepKind::Union: return read_steps_into(r, k.emplace<Step::Union>().steps);
    case StepKind::Subtract: return read_steps_into(r, k.emplace<Step::Subtract>().steps);
    case StepKind::GroupBy: return read_strings_into(r, k.emplace<Step::GroupBy>().fields);
    case StepKind::Having: return read_steps_into(r, k.emplace<Step::Having>().conditions);
    case StepKind::Distinct: k.emplace<Step::Distinct>(); return {};
    case StepKind::Sort: {
      auto& keys = k.emplace<Step::Sort>().keys;
      return read_sequence(r, [&]() {
        // `key` refers to the last element and is filled before another pair is appended, as with
        // the points of a ring.
        auto& key = keys.emplace_back();
        return read_pair(r, [&](size_t i) {
          return i == 0 ? read_string_into(r, key.first) : read_bool_into(r, key.second);
        });
      });
    }
    case StepKind::SortByVector: {
      auto& x = k.emplace<Step::SortByVector>();
      return read_record(r, "struct variant Step::SortByVector", kSortByVectorFields, [&](size_t i) -> Status {
        if (i == 0) return read_string_into(r, x.field);
        if (i == 1) return read_f32_list_into(r, x.query);
        // The metric reader returns a Result instead of filling a target, so this lambda needs
        // statements and an explicit Status return type.
        QD_ASSIGN_OR_RETURN(x.metric, deserialize_vector_metric(r));
        return {};
      });
    }
    case StepKind::SortByExpr: {
      auto& x = k.emplace<Step::SortByExpr>();
      return read_record(r, "struct variant Step::SortByExpr", kSortByExprFields, [&](size_t i) {
        return i == 0 ? read_score_expr_into(r, x.expr) : read_bool_into(r, x.ascending);
      });
    }
    case StepKind::Skip: return read_usize_into(r, k.emplace<Step::Skip>().count);
    case StepKind::Take: return read_usize_into(r, k.emplace<Step::Take>().count);
    case StepKind::Select: return read_strings_into(r, k.emplace<Step::Select>().items);
  }
  // Reached when the index matches no case. read_step_into refuses unknown names earlier, so this
  // guards against a name that has no StepKind case.
  return r.error("unknown step kind");
}

// A unit kind in object form takes exactly null.
Status read_unit_body(Reader& r) {
  // {"All":null} is accepted although the writer emits "All", while {"All":3} is refused here
  // before anything is stored.
  if (r.peek() != 'n') return wrong_kind(r, "unit");
  QD_TRY(r.literal());
  return {};
}

Status read_step_into(Reader& r, Step& out) {
  // Declared outside the branches because `name` may be a view into it and is still used in the
  // error calls after read_name returns.
  std::string scratch;  // a kind name with escapes, decoded
  int c = r.peek();
  if (c == '"') {
    QD_ASSIGN_OR_RETURN(std::string_view name, read_name(r, scratch));
    int index = step_identifier(name);
    if (index < 0) return unknown_variant(r, name, kStepNames);
    Shape shape = kShapes[static_cast<size_t>(index)];
    // A bare name is enough for a unit kind alone. "WhereEq" as plain text is a known kind without
    // its value, so the error says that a unit variant was found where a tuple variant was
    // expected.
    if (shape != Shape::Unit) return r.invalid_type_text("unit variant", shape_text(shape));
    return read_step_body(r, static_cast<size_t>(index), out);
  }
  if (c != '{') return wrong_kind(r, "enum Step");
  // Each step in object form spends a level of the budget, in addition to those of the arrays
  // inside it. This stops a deep chain of WhereNot from recursing without limit.
  QD_TRY(r.enter());
  r.bump();
  QD_ASSIGN_OR_RETURN(bool more, r.next_member(true));
  // An empty object names no kind. It needs its own message, as there is no name to report.
  if (!more) return r.error("expected a variant name as the only member");
  QD_ASSIGN_OR_RETURN(std::string_view name, read_name(r, scratch));
  int index = step_identifier(name);
  if (index < 0) return unknown_variant(r, name, kStepNames);
  QD_TRY(expect_colon(r));
  // The null must be consumed before read_step_body, which for unit kinds sets the alternative
  // without touching the reader.
  if (kShapes[static_cast<size_t>(index)] == Shape::Unit) QD_TRY(read_unit_body(r));
  QD_TRY(read_step_body(r, static_cast<size_t>(index), out));
  // The object has to end after its one member, so a second kind in the same object is not taken
  // as another step.
  QD_TRY(close_variant_object(r));
  r.leave();
  return {};
}

}  // namespace

Result<Step> deserialize_step(Reader& r) {
  Step step;
  QD_TRY(read_step_into(r, step));
  return step;
}

// Reads from the current position and leaves the rest of the text to the caller, so it can be used
// inside a larger document. parse_step_list is the form that also checks the end.
Result<std::vector<Step>> deserialize_step_list_slice(Reader& r) {
  std::vector<Step> steps;
  QD_TRY(read_steps_into(r, steps));
  return steps;
}

Result<std::vector<std::vector<Step>>> deserialize_step_lists_slice(Reader& r) {
  std::vector<std::vector<Step>> lists;
  QD_TRY(read_step_lists_into(r, lists));
  return lists;
}

Result<std::vector<json::Value>> deserialize_where_in_values(Reader& r) {
  std::vector<json::Value> values;
  QD_TRY(read_values_into(r, values));
  return values;
}

Result<std::vector<Step>> parse_step_list(std::string_view text) {
  Reader r(text);
  std::vector<Step> steps;
  QD_TRY(read_steps_into(r, steps));
  // Without finish() a valid array followed by other text, such as [] [], would be taken as a
  // complete plan.
  QD_TRY(r.finish());
  return steps;
}

}  // namespace quendal::query
