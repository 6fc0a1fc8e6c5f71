// Building EXPLAIN rows from plans and counts.
#include "query/plan/explain.h"

#include <charconv>
#include <cmath>

#include "common/json_writer.h"

namespace quendal::query {

// Turns a plan into EXPLAIN output, one JSON object per step, and builds the single rows for
// MATCH, joins and measured results. explain_steps finds the plan's first Collection step, then
// hands each step to describe, which returns an operator name, a detail text and a mark on filters
// that may claim an index. For marked filters it asks has_field_index, which accepts either an
// in-memory index or a loaded index file. No step is run here: sizes and indexes come from the
// ExplainCatalog.
bool has_field_index(const ExplainCatalog& catalog, uint64_t collection_hash,
                     std::string_view field) {
  return catalog.has_btree_index(collection_hash, field) ||
         catalog.has_field_index_file(collection_hash, field);
}

// Takes the digits and the exponent apart, then places the decimal point by hand, so no exponent
// ever shows. 1.5e-7 has digits 15 and exponent -7 and becomes 0.00000015; a whole double gets no
// fraction, so 3.0 reads 3.
std::string explain_number(double d) {
  // Comes before the sign test because a NaN can carry a sign bit, which would put a minus in
  // front.
  if (std::isnan(d)) return "NaN";
  std::string out;
  // signbit, unlike d < 0, also sees negative zero, which therefore prints as -0.
  if (std::signbit(d)) {
    out.push_back('-');
    d = -d;
  }
  // Infinity has to leave here: to_chars writes it without an 'e', and the exponent search below
  // relies on finding one.
  if (std::isinf(d)) return out + "inf";
  if (d == 0) return out + "0";
  // Shortest round-trip digits and the exponent of the first one, laid out
  // in plain notation whatever the exponent.
  char buf[64];
  // Shortest form needs at most 17 digits plus point and exponent, so 64 bytes always suffice and
  // the error code is not consulted.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  size_t e = sci.find('e');
  // The mantissa without its point: 1.25e+01 leaves 125.
  std::string digits;
  for (size_t i = 0; i < e; ++i)
    if (sci[i] != '.') digits.push_back(sci[i]);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int exp = 0;
  // from_chars rejects a leading plus, so "e+" is skipped whole, while for "e-" only the 'e' is
  // skipped and the minus is parsed.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  const int n = static_cast<int>(digits.size());
  // The last digit stands at or left of the units place, so only zeros can follow. For 1.2e5, exp
  // is 5 and n is 2, which appends four zeros: 120000.
  if (exp >= n - 1) {
    out += digits;
    out.append(static_cast<size_t>(exp - n + 1), '0');
  } else if (exp >= 0) {
    // The point falls between digits: 125 with exp 1 splits after two digits into 12.5.
    out.append(digits, 0, static_cast<size_t>(exp + 1));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(exp + 1));
  } else {
    // Below one, the first digit sits at decimal place -exp, so -exp - 1 zeros precede it: 25 with
    // exp -3 gives 0.0025.
    out.append("0.");
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  }
  return out;
}

// Integers are printed from their integer form, because a double would round 9007199254740993 to
// 9007199254740992. If none of the three reads yields a number, the text is 0.
std::string explain_number(const json::Value& number) {
  if (std::optional<uint64_t> u = number.as_u64()) return std::to_string(*u);
  if (std::optional<int64_t> i = number.as_i64()) return std::to_string(*i);
  return explain_number(number.as_f64().value_or(0.0));
}

namespace {

std::string num(uint64_t v) { return std::to_string(v); }

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append(items[i]);
  }
  return out;
}

// What describe reports about one step. It borrows rather than owns: field points into the plan,
// so a row must not outlive the plan it describes.
struct Row {
  std::string_view step;
  std::string detail;
  // Whether the kind is one of the equality and range filters that may
  // claim an index.
  bool may_use_index = false;
  // Set together with may_use_index and null otherwise, so test that flag before dereferencing.
  const std::string* field = nullptr;
  // The index the step itself names (a LIKE's trigram index).
  std::optional<std::string_view> index = std::nullopt;
};

// Sets the flag and the field pointer together. The field must be the step's own string, since its
// address is kept; a temporary would dangle.
Row field_filter(std::string_view step, const std::string& field, std::string detail) {
  return Row{step, std::move(detail), true, &field};
}

// The operator name and detail text of one step; `source` is the plan's
// first `Collection` step, if any.
Row describe(const Step& step, const ExplainCatalog& catalog, const Step::Collection* source) {
  const Step::Kind& k = step.kind;
  // std::get throws when the variant holds another alternative, so each case must name the type
  // that belongs to its label.
  switch (kind_id(step)) {
    case StepKind::One: return {"Scan", "lookup slug hash " + num(std::get<Step::One>(k).id)};
    case StepKind::Many: return {"Scan", num(std::get<Step::Many>(k).ids.size()) + " hashes"};
    case StepKind::Collection: {
      // Uses this step's own hash, not the one of `source`, so a second Collection step shows its
      // own size.
      uint64_t rows = catalog.collection_size(std::get<Step::Collection>(k).collection_hash);
      return {"Seq Scan", "collection (" + num(rows) + " rows)"};
    }
    case StepKind::All: return {"Seq Scan", "all nodes"};
    case StepKind::Forward: return {"Forward", "edge type " + num(std::get<Step::Forward>(k).type_hash)};
    case StepKind::Backward: return {"Backward", "edge type " + num(std::get<Step::Backward>(k).type_hash)};
    case StepKind::Hops: return {"BFS", "up to " + num(std::get<Step::Hops>(k).depth) + " hops"};
    case StepKind::HopsTyped: {
      const auto& x = std::get<Step::HopsTyped>(k);
      return {"BFS Typed", "type " + num(x.type_hash) + " depth " + num(x.min_depth) + ".." + num(x.max_depth)};
    }
    case StepKind::Leaves: return {"Filter", "leaf nodes only"};
    case StepKind::Roots: return {"Filter", "root nodes only"};
    case StepKind::WhereEq: {
      const auto& x = std::get<Step::WhereEq>(k);
      // The flag asks the in-memory indexes only; the "index" member asks
      // the loaded index files too, so the two can disagree.
      bool indexed = source != nullptr && catalog.has_btree_index(source->collection_hash, x.field);
      // The operator name is the same with or without an index; only the flag in the text and the
      // "index" member tell them apart.
      return field_filter("Index Scan", x.field,
                          x.field + " = " + json::to_string(x.value) + " (index: " + (indexed ? "true" : "false") + ")");
    }
    case StepKind::WhereNeq: {
      const auto& x = std::get<Step::WhereNeq>(k);
      // Built without field_filter, so an inequality never gets an "index" member.
      return {"Filter", x.field + " != " + json::to_string(x.value)};
    }
    case StepKind::WhereGt: { const auto& x = std::get<Step::WhereGt>(k); return field_filter("Index Scan", x.field, x.field + " > " + explain_number(x.value)); }
    case StepKind::WhereLt: { const auto& x = std::get<Step::WhereLt>(k); return field_filter("Index Scan", x.field, x.field + " < " + explain_number(x.value)); }
    case StepKind::WhereGte: { const auto& x = std::get<Step::WhereGte>(k); return field_filter("Index Scan", x.field, x.field + " >= " + explain_number(x.value)); }
    case StepKind::WhereLte: { const auto& x = std::get<Step::WhereLte>(k); return field_filter("Index Scan", x.field, x.field + " <= " + explain_number(x.value)); }
    case StepKind::WhereBetween: {
      const auto& x = std::get<Step::WhereBetween>(k);
      return field_filter("Index Scan", x.field,
                          x.field + " BETWEEN " + explain_number(x.low) + " AND " + explain_number(x.high));
    }
    case StepKind::WhereIn: {
      const auto& x = std::get<Step::WhereIn>(k);
      return field_filter("Index Scan", x.field, x.field + " IN (" + num(x.values.size()) + " values)");
    }
    case StepKind::ArrayContains: {
      const auto& x = std::get<Step::ArrayContains>(k);
      return {"Filter", x.field + " @> (" + num(x.values.size()) + " values)"};
    }
    case StepKind::Like: {
      const auto& x = std::get<Step::Like>(k);
      std::string detail = x.field + (x.case_insensitive ? " ILIKE '" : " LIKE '") + x.pattern + "'";
      // Looked up by field alone, so unlike the btree case this needs no Collection step in the
      // plan.
      std::optional<std::string_view> trigram = catalog.trigram_index(x.field);
      if (!trigram) return {"Filter", std::move(detail)};
      // may_use_index stays false, so explain_steps reports the name given here instead of
      // "btree".
      return Row{"Index Scan", std::move(detail), false, nullptr, trigram};
    }
    case StepKind::StDWithin: {
      const auto& x = std::get<Step::StDWithin>(k);
      return {"Spatial Filter", "ST_DWithin(" + explain_number(x.lat) + "," + explain_number(x.lon) + "," +
                                    explain_number(x.max_meters) + "m)"};
    }
    case StepKind::StContainsPoint: {
      const auto& x = std::get<Step::StContainsPoint>(k);
      return {"Spatial Filter", "ST_Contains(POINT(" + explain_number(x.lat) + "," + explain_number(x.lon) + "))"};
    }
    case StepKind::StWithin: return {"Spatial Filter", "ST_Within(polygon)"};
    case StepKind::StContains: return {"Spatial Filter", "ST_Contains(polygon)"};
    case StepKind::StIntersects: return {"Spatial Filter", "ST_Intersects(polygon)"};
    case StepKind::StDistance: {
      const auto& x = std::get<Step::StDistance>(k);
      return {"Spatial Filter", "ST_Distance(" + x.field + "," + explain_number(x.lat) + "," +
                                    explain_number(x.lon) + ") < " + explain_number(x.max_meters) + "m"};
    }
    case StepKind::StLength: {
      const auto& x = std::get<Step::StLength>(k);
      return {"Spatial Filter", "ST_Length(" + x.field + ") > " + explain_number(x.threshold) + "m"};
    }
    case StepKind::StPerimeter: {
      const auto& x = std::get<Step::StPerimeter>(k);
      return {"Spatial Filter", "ST_Perimeter(" + x.field + ") > " + explain_number(x.threshold) + "m"};
    }
    case StepKind::StArea: {
      const auto& x = std::get<Step::StArea>(k);
      return {"Spatial Filter", "ST_Area(" + x.field + ") > " + explain_number(x.threshold) + "m\u00b2"};
    }
    case StepKind::VectorNear: {
      const auto& x = std::get<Step::VectorNear>(k);
      return {"Vector Scan", x.field + " top-" + num(x.k) + " nearest"};
    }
    case StepKind::SearchFilter: {
      const auto& x = std::get<Step::SearchFilter>(k);
      // Tests whether a typo value was given, not whether it is nonzero: an explicit 0 still
      // prints "typo => 0".
      if (x.typo) return {"Search Filter", "SEARCH('" + x.query + "', typo => " + num(*x.typo) + ")"};
      return {"Search Filter", "SEARCH('" + x.query + "')"};
    }
    case StepKind::Bm25Filter: {
      const auto& x = std::get<Step::Bm25Filter>(k);
      return {"BM25 Filter", x.field + " match '" + x.query + "' score > " + explain_number(x.min_score)};
    }
    case StepKind::ScoreProject: return {"Score Project", num(std::get<Step::ScoreProject>(k).items.size()) + " projection(s)"};
    case StepKind::WhereIsNull: {
      const auto& x = std::get<Step::WhereIsNull>(k);
      return {"Filter", x.field + (x.negated ? " IS NOT NULL" : " IS NULL")};
    }
    // Steps nested in NOT, OR, HAVING and the set operations get no rows of their own; at most
    // their number is shown.
    case StepKind::WhereNot: return {"Filter", "NOT (...)"};
    case StepKind::WhereOr: return {"Filter", "OR (" + num(std::get<Step::WhereOr>(k).branches.size()) + " branches)"};
    case StepKind::Intersect: return {"Intersect", num(std::get<Step::Intersect>(k).steps.size()) + " branches"};
    case StepKind::Union: return {"Union", num(std::get<Step::Union>(k).steps.size()) + " branches"};
    case StepKind::Subtract: return {"Subtract", num(std::get<Step::Subtract>(k).steps.size()) + " branches"};
    case StepKind::GroupBy: return {"GroupBy", join(std::get<Step::GroupBy>(k).fields)};
    case StepKind::Having: return {"Having", "filter"};
    case StepKind::Distinct: return {"Distinct", "deduplicate"};
    case StepKind::Sort: {
      std::string detail;
      // Keys keep their order of precedence, as in "a ASC, b DESC".
      for (const auto& [field, ascending] : std::get<Step::Sort>(k).keys) {
        if (!detail.empty()) detail.append(", ");
        detail.append(field).append(ascending ? " ASC" : " DESC");
      }
      return {"Sort", std::move(detail)};
    }
    case StepKind::SortByVector: return {"Vector Sort", std::get<Step::SortByVector>(k).field};
    case StepKind::SortByExpr: return {"Score Sort", std::get<Step::SortByExpr>(k).ascending ? "ASC" : "DESC"};
    case StepKind::Skip: return {"Offset", num(std::get<Step::Skip>(k).count)};
    case StepKind::Take: return {"Limit", num(std::get<Step::Take>(k).count)};
    case StepKind::Select: return {"Project", join(std::get<Step::Select>(k).items)};
  }
  // Reached only by a kind without a case. The switch has no default label, so compilers can warn
  // when a new StepKind is not handled.
  return {"?", ""};
}

}  // namespace

std::vector<json::Value> explain_steps(const std::vector<Step>& plan, const ExplainCatalog& catalog) {
  // The collection whose indexes the filters may use: the first
  // `Collection` step of the plan, wherever it stands.
  const Step::Collection* source = nullptr;
  // Each turn overwrites source, so it ends up null when the plan has no Collection step, and the
  // filters then claim no index.
  for (const Step& s : plan) {
    if ((source = std::get_if<Step::Collection>(&s.kind)) != nullptr) break;
  }
  std::vector<json::Value> rows;
  rows.reserve(plan.size());
  for (size_t seq = 0; seq < plan.size(); ++seq) {
    Row row = describe(plan[seq], catalog, source);
    json::Object obj;
    obj.reserve(4);
    obj.append_unsorted("detail", json::Value(std::move(row.detail)));
    // The order of the tests matters: the flag guards row.field and the null test guards source,
    // both dereferenced in the last call.
    if (row.may_use_index && source != nullptr &&
        has_field_index(catalog, source->collection_hash, *row.field))
      obj.append_unsorted("index", json::Value("btree"));
    else if (row.index)
      obj.append_unsorted("index", json::Value(std::string(*row.index)));
    // The zero-based position in the plan.
    obj.append_unsorted("seq", json::Value(static_cast<uint64_t>(seq)));
    obj.append_unsorted("step", json::Value(row.step));
    obj.seal();
    rows.emplace_back(std::move(obj));
  }
  return rows;
}

// Summarises the whole MATCH in one row by counts alone, without a "seq" member.
json::Value explain_match_row(size_t hops, size_t returns, size_t group_by) {
  return json::Object{{"detail", "hops: " + num(hops) + ", returns: " + num(returns) + ", group_by: " + num(group_by)},
                      {"step", "MATCH Aggregate"}};
}

json::Value explain_match_union_row(size_t arms) {
  return json::Object{{"detail", "arms: " + num(arms)}, {"step", "MATCH Aggregate UNION"}};
}

json::Value explain_shortest_path_row() { return json::Object{{"step", "Shortest Path"}}; }

json::Value explain_multi_from_row() { return json::Object{{"step", "Multi-FROM Join"}}; }

// The time is a JSON string with three decimals, not a number: 1.5 becomes "1.500", and a negative
// time "0.000".
json::Value explain_analyze_row(uint64_t rows, double elapsed_ms) {
  if (!(elapsed_ms > 0)) elapsed_ms = 0;  // also a NaN
  char buf[512];  // room for the largest double in fixed notation
  // The largest double has 309 digits before the point; with the point and three decimals that is
  // 313 characters, so the conversion cannot run out of room.
  auto r = std::to_chars(buf, buf + sizeof buf, elapsed_ms, std::chars_format::fixed, 3);
  return json::Object{{"rows", rows}, {"step", "Actual Results"}, {"time_ms", std::string(buf, r.ptr)}};
}

}  // namespace quendal::query
