// Writers and readers of the score-expression and CASE JSON forms.
#include "query/plan/score_json.h"

#include <array>

#include "common/json_writer.h"
#include "common/json_fields.h"

namespace quendal::query {

using json::Reader;
using namespace json_fields;

// Every expression is {"Name":value}; the records list their members in
// declaration order.
void serialize_score_expr(const ScoreExpr& expr, std::string& out) {
  // The quoted kind name opens an object that the last line of this function closes, so each case
  // in between has to write exactly one JSON value. A `Neg` over a `Field` named "a" comes out as
  // {"Neg":{"Field":"a"}}.
  out.append("{\"").append(kScoreExprNames[expr.index()]).append("\":");
  const ScoreExpr::Kind& k = expr.kind;
  auto record = [&out]() { return Fields(out, '{'); };
  // The four vector kinds are distinct types with the same two members, so one generic lambda
  // writes them all. A kind whose members differ needs its own case.
  auto vector_score = [&record](const auto& x) {
    record().name("field").text(x.field).name("query").f32s(x.query).close();
  };
  // An operand pair becomes a two-element array, left first. The order carries meaning for `Sub`
  // and `Div`, and `read_binary` relies on it to put each operand back on its side. Both boxes
  // must hold an expression by the time they are written.
  auto binary = [&out](const auto& x) {
    Fields(out, '[')
        .item([&x](std::string& o) { serialize_score_expr(*x.left, o); })
        .item([&x](std::string& o) { serialize_score_expr(*x.right, o); })
        .close();
  };
  switch (score_kind_id(expr)) {
    case ScoreKind::Lit: json::write_f64(std::get<ScoreExpr::Lit>(k).value, out); break;
    case ScoreKind::Field: json::write_string(std::get<ScoreExpr::Field>(k).name, out); break;
    case ScoreKind::Bm25: {
      const auto& x = std::get<ScoreExpr::Bm25>(k);
      record().name("field").text(x.field).name("query").text(x.query).close();
      break;
    }
    case ScoreKind::Bm25Norm: {
      const auto& x = std::get<ScoreExpr::Bm25Norm>(k);
      record().name("field").text(x.field).name("query").text(x.query).name("k").f64(x.k).close();
      break;
    }
    case ScoreKind::SearchScore: record().name("query").text(std::get<ScoreExpr::SearchScore>(k).query).close(); break;
    case ScoreKind::VectorCosine: vector_score(std::get<ScoreExpr::VectorCosine>(k)); break;
    case ScoreKind::VectorL2: vector_score(std::get<ScoreExpr::VectorL2>(k)); break;
    case ScoreKind::VectorDot: vector_score(std::get<ScoreExpr::VectorDot>(k)); break;
    case ScoreKind::VectorL1: vector_score(std::get<ScoreExpr::VectorL1>(k)); break;
    case ScoreKind::StDistance: {
      const auto& x = std::get<ScoreExpr::StDistance>(k);
      record().name("field").text(x.field).name("lat").f64(x.lat).name("lon").f64(x.lon).close();
      break;
    }
    case ScoreKind::Add: binary(std::get<ScoreExpr::Add>(k)); break;
    case ScoreKind::Sub: binary(std::get<ScoreExpr::Sub>(k)); break;
    case ScoreKind::Mul: binary(std::get<ScoreExpr::Mul>(k)); break;
    case ScoreKind::Div: binary(std::get<ScoreExpr::Div>(k)); break;
    // A single operand is written directly as the value, with no array around it, which is the
    // shape `read_score_body` expects for `Neg`.
    case ScoreKind::Neg: serialize_score_expr(*std::get<ScoreExpr::Neg>(k).operand, out); break;
  }
  out.push_back('}');
}

namespace {

// The position of a name in these lists is the index handed to the `read_record` callbacks below,
// which choose the destination member by number. Reordering a list without its callbacks would put
// values into the wrong members.
constexpr std::array<std::string_view, 2> kFieldQuery = {"field", "query"};
constexpr std::array<std::string_view, 3> kFieldQueryK = {"field", "query", "k"};
constexpr std::array<std::string_view, 1> kQuery = {"query"};
constexpr std::array<std::string_view, 3> kFieldLatLon = {"field", "lat", "lon"};

// What a bare variant name was expected to be, by the variant's shape.
std::string_view score_shape(int index) {
  // Expects the number of a real kind. The caller has already turned away -1, so the cast names
  // one of the enumerators. Kinds with named members leave the switch and share the last return.
  switch (static_cast<ScoreKind>(index)) {
    case ScoreKind::Lit: case ScoreKind::Field: case ScoreKind::Neg:
      return "newtype variant";
    case ScoreKind::Add: case ScoreKind::Sub: case ScoreKind::Mul: case ScoreKind::Div:
      return "tuple variant";
    case ScoreKind::Bm25: case ScoreKind::Bm25Norm: case ScoreKind::SearchScore:
    case ScoreKind::VectorCosine: case ScoreKind::VectorL2: case ScoreKind::VectorDot:
    case ScoreKind::VectorL1: case ScoreKind::StDistance:
      break;
  }
  return "struct variant";
}

template <typename T>
Status read_vector_score(Reader& r, std::string_view expected, T& x) {
  // Index 0 is "field" and index 1 is "query", as in `kFieldQuery`. Here the query is a list of
  // floats, unlike the text query of the BM25 kinds that use the same name list.
  return read_record(r, expected, kFieldQuery, [&](size_t i) {
    return i == 0 ? read_string_into(r, x.field) : read_f32_list_into(r, x.query);
  });
}

template <typename T>
Status read_binary(Reader& r, std::string_view expected, T& x) {
  // Exactly two elements are read, element 0 into the left operand and element 1 into the right.
  // Each goes back through `read_score_expr_into`, so an operand may itself be any expression.
  return read_fixed_array(r, 2, expected, true, [&](size_t i) {
    Box<ScoreExpr>& operand = i == 0 ? x.left : x.right;
    // The box is given a default expression first, so that there is a node to dereference and fill
    // in place. The tree is thus built from the top down, with no finished subtree moved into its
    // parent.
    operand = Box<ScoreExpr>(ScoreExpr());
    return read_score_expr_into(r, *operand);
  });
}

// The value under the variant's name, read into `out`.
Status read_score_body(Reader& r, int index, ScoreExpr& out) {
  // Each case replaces whatever `out` held with an empty alternative and then fills it through the
  // reference `emplace` returns. If reading fails midway, `out` keeps the new kind with only part
  // of its members set, so callers should use it only after success.
  ScoreExpr::Kind& k = out.kind;
  switch (static_cast<ScoreKind>(index)) {
    case ScoreKind::Lit: return read_f64_into(r, k.emplace<ScoreExpr::Lit>().value);
    case ScoreKind::Field: return read_string_into(r, k.emplace<ScoreExpr::Field>().name);
    case ScoreKind::Bm25: {
      auto& x = k.emplace<ScoreExpr::Bm25>();
      return read_record(r, "struct variant ScoreExpr::Bm25", kFieldQuery,
                         [&](size_t i) { return read_string_into(r, i == 0 ? x.field : x.query); });
    }
    case ScoreKind::Bm25Norm: {
      auto& x = k.emplace<ScoreExpr::Bm25Norm>();
      return read_record(r, "struct variant ScoreExpr::Bm25Norm", kFieldQueryK, [&](size_t i) {
        // Only index 2, "k", is a number; indexes 0 and 1 are both strings and share one reader
        // call.
        return i == 2 ? read_f64_into(r, x.k) : read_string_into(r, i == 0 ? x.field : x.query);
      });
    }
    case ScoreKind::SearchScore: {
      auto& x = k.emplace<ScoreExpr::SearchScore>();
      return read_record(r, "struct variant ScoreExpr::SearchScore", kQuery,
                         [&](size_t) { return read_string_into(r, x.query); });
    }
    case ScoreKind::VectorCosine: return read_vector_score(r, "struct variant ScoreExpr::VectorCosine", k.emplace<ScoreExpr::VectorCosine>());
    case ScoreKind::VectorL2: return read_vector_score(r, "struct variant ScoreExpr::VectorL2", k.emplace<ScoreExpr::VectorL2>());
    case ScoreKind::VectorDot: return read_vector_score(r, "struct variant ScoreExpr::VectorDot", k.emplace<ScoreExpr::VectorDot>());
    case ScoreKind::VectorL1: return read_vector_score(r, "struct variant ScoreExpr::VectorL1", k.emplace<ScoreExpr::VectorL1>());
    case ScoreKind::StDistance: {
      auto& x = k.emplace<ScoreExpr::StDistance>();
      return read_record(r, "struct variant ScoreExpr::StDistance", kFieldLatLon, [&](size_t i) {
        // Index 0 is the field name, 1 the latitude and 2 the longitude. Both coordinates use the
        // same number reader and differ only in their destination.
        return i == 0 ? read_string_into(r, x.field) : read_f64_into(r, i == 1 ? x.lat : x.lon);
      });
    }
    case ScoreKind::Add: return read_binary(r, "tuple variant ScoreExpr::Add", k.emplace<ScoreExpr::Add>());
    case ScoreKind::Sub: return read_binary(r, "tuple variant ScoreExpr::Sub", k.emplace<ScoreExpr::Sub>());
    case ScoreKind::Mul: return read_binary(r, "tuple variant ScoreExpr::Mul", k.emplace<ScoreExpr::Mul>());
    case ScoreKind::Div: return read_binary(r, "tuple variant ScoreExpr::Div", k.emplace<ScoreExpr::Div>());
    case ScoreKind::Neg: {
      auto& x = k.emplace<ScoreExpr::Neg>();
      x.operand = Box<ScoreExpr>(ScoreExpr());
      return read_score_expr_into(r, *x.operand);
    }
  }
  // Each case above returns, so this is reached only with a number that names no kind.
  return r.error("unknown score expression kind");
}

}  // namespace

Status read_score_expr_into(Reader& r, ScoreExpr& out) {
  std::string scratch;  // a variant name with escapes, decoded
  // The next character decides the form. For {"Sub":[{"Lit":3},{"Neg":{"Lit":1}}]} the name gives
  // kind 11, `read_binary` reads the literal 3 as the left operand, and the right operand comes
  // back here as kind 14 whose own operand is the literal 1.
  int c = r.peek();
  // Each kind carries a value, so a bare name is an error either way. It is still looked up,
  // because an unknown name and a known one lacking its value get different messages: "Add" alone
  // is reported against "tuple variant".
  if (c == '"') {
    QD_ASSIGN_OR_RETURN(std::string_view name, read_name(r, scratch));
    int index = score_expr_identifier(name);
    if (index < 0) return unknown_variant(r, name, kScoreExprNames);
    return r.invalid_type_text("unit variant", score_shape(index));
  }
  if (c != '{') return wrong_kind(r, "enum ScoreExpr");
  // Each expression object enters one level and leaves it after its closing brace, so an operand
  // is read while the levels of its ancestors are still open.
  QD_TRY(r.enter());
  r.bump();
  QD_ASSIGN_OR_RETURN(bool more, r.next_member(true));
  // An empty object has no name to choose a kind by, so it is refused before any name is read.
  if (!more) return r.error("expected a variant name as the only member");
  QD_ASSIGN_OR_RETURN(std::string_view name, read_name(r, scratch));
  // The name is turned into a number before reading goes on, since the view may refer to `scratch`
  // or to the reader's text. Later steps need only the number.
  int index = score_expr_identifier(name);
  if (index < 0) return unknown_variant(r, name, kScoreExprNames);
  QD_TRY(expect_colon(r));
  QD_TRY(read_score_body(r, index, out));
  QD_TRY(close_variant_object(r));
  r.leave();
  return {};
}

Result<ScoreExpr> deserialize_score_expr(Reader& r) {
  ScoreExpr e;
  // A failure returns the status alone, and the partly filled expression is dropped with this
  // function's local.
  QD_TRY(read_score_expr_into(r, e));
  return e;
}

// ---- Metrics and operators -------------------------------------------------

void serialize_vector_metric(VectorMetric metric, std::string& out) {
  json::write_string(vector_metric_name(metric), out);
}

Result<VectorMetric> deserialize_vector_metric(Reader& r) {
  // The result is the position of the name in `kVectorMetricNames`, so the cast is right only
  // while that table follows the order of the enumerators. `deserialize_cmp_op` depends on
  // `kCmpOpNames` in the same way.
  QD_ASSIGN_OR_RETURN(int i, read_unit_variant(r, kVectorMetricNames, "enum VectorMetric"));
  return static_cast<VectorMetric>(i);
}

void serialize_cmp_op(CmpOp op, std::string& out) { json::write_string(cmp_op_name(op), out); }

Result<CmpOp> deserialize_cmp_op(Reader& r) {
  QD_ASSIGN_OR_RETURN(int i, read_unit_variant(r, kCmpOpNames, "enum CmpOp"));
  return static_cast<CmpOp>(i);
}

// ---- CASE items ------------------------------------------------------------

void serialize_case_cond(const CaseCond& cond, std::string& out) {
  Fields(out, '{').name("var").text(cond.var).name("field").text(cond.field)
      .name("op").item([&cond](std::string& o) { serialize_cmp_op(cond.op, o); })
      .name("val").value(cond.val).close();
}

namespace {

// These enumerators are the positions in `kCaseCondFields`, so the two must change together.
enum CaseCondField : size_t { kVar, kField, kOp, kVal };
constexpr std::array<std::string_view, 4> kCaseCondFields = {"var", "field", "op", "val"};
constexpr std::array<std::string_view, 2> kPlainCaseFields = {"branches", "else_val"};

}  // namespace

Result<CaseCond> deserialize_case_cond(Reader& r) {
  CaseCond cond;
  // The return type is spelled out because a plain `return {}` gives the compiler nothing to
  // deduce one from.
  QD_TRY(read_record(r, "struct CaseCond", kCaseCondFields, [&](size_t i) -> Status {
    switch (static_cast<CaseCondField>(i)) {
      case kVar: return read_string_into(r, cond.var);
      case kField: return read_string_into(r, cond.field);
      case kOp: { QD_ASSIGN_OR_RETURN(cond.op, deserialize_cmp_op(r)); break; }
      case kVal: { QD_ASSIGN_OR_RETURN(cond.val, r.value()); break; }
    }
    return {};
  }));
  return cond;
}

void serialize_plain_case(const PlainCase& plain_case, std::string& out) {
  Fields(out, '{')
      .name("branches")
      .item([&plain_case](std::string& o) {
        // The array has a writer of its own, kept in a variable because the number of branches is
        // known only at run time. It must be closed before the callback ends, so that "else_val"
        // follows a complete array; no branches at all gives [].
        Fields branches(o, '[');
        for (const auto& branch : plain_case.branches) {
          branches.item([&branch](std::string& b) {
            Fields(b, '[').item([&branch](std::string& c) { serialize_case_cond(branch.first, c); }).value(branch.second).close();
          });
        }
        branches.close();
      })
      .name("else_val").value(plain_case.else_val).close();
}

Result<PlainCase> deserialize_plain_case(Reader& r) {
  PlainCase pc;
  QD_TRY(read_record(r, "struct PlainCase", kPlainCaseFields, [&](size_t i) -> Status {
    // Index 1 is "else_val" in `kPlainCaseFields`; the other index, 0, is the branch list.
    if (i == 1) {
      QD_ASSIGN_OR_RETURN(pc.else_val, r.value());
      return {};
    }
    return read_sequence(r, [&]() -> Status {
      // A new pair is made for each element, so nothing carries over from the branch before. It is
      // appended only once both halves have been read, and the branches keep their order in the
      // text.
      std::pair<CaseCond, json::Value> branch;
      QD_TRY(read_pair(r, [&](size_t j) -> Status {
        if (j == 0) {
          QD_ASSIGN_OR_RETURN(branch.first, deserialize_case_cond(r));
        } else {
          QD_ASSIGN_OR_RETURN(branch.second, r.value());
        }
        return {};
      }));
      pc.branches.push_back(std::move(branch));
      return {};
    });
  }));
  return pc;
}

Result<PlainCase> parse_plain_case(std::string_view text) {
  Reader r(text);
  QD_ASSIGN_OR_RETURN(PlainCase pc, deserialize_plain_case(r));
  // The object reader stops at its own end, so without this check any text after the object would
  // go unnoticed.
  QD_TRY(r.finish());
  return pc;
}

}  // namespace quendal::query
