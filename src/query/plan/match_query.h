// The records of the graph query forms: a MATCH query with its pattern,
// predicates, select items and WITH stages; the shortest-path query; the
// query over several FROM sources. The SQL parsers fill them, the pattern
// matcher and the graph runners read them, so they live here beside `Step`
// and neither reader depends on the parser.
//
// Every record is a plain value that owns all it holds. The expression
// trees (`MatchArith`, `TextExpr`, `WithExpr`) are built only from text,
// whose parser spends one level of its nesting budget (256) per operator
// and per nested function, so no tree is deeper than that budget and the
// recursive release, copy and evaluation of a tree are bounded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/json_value.h"
#include "query/plan/box.h"
#include "query/plan/case_cond.h"
#include "query/plan/score_expr.h"

namespace quendal::query {

// Where a pattern starts: one node (by the SeaHash of its slug), the
// members of one collection (by the SeaHash of its name), or every node.
enum class StartKind : uint8_t { StartNode, StartCollection, StartAll };

// The hop quantifiers accept no bound above this.
inline constexpr uint32_t kMaxHopDepth = 100000;

// One hop of a pattern: an edge pattern and the node pattern of its target.
// Invariants: min_hops <= max_hops <= kMaxHopDepth; never both backward and
// undirected.
struct PatternHop {
  std::string target_var;  // "__anon_hop{i}" when the target names none
  std::optional<std::string> edge_var;  // "__anon_edge{i}" for an unnamed edge with a map
  std::optional<std::string> label;  // the end node is a member of that collection
  uint64_t type_hash = 0;  // SeaHash of the type name; 0 for any type
  uint32_t min_hops = 1;
  uint32_t max_hops = 1;
  bool backward = false;
  bool undirected = false;
};

// The right side of a predicate: a literal, or (in WITH stages only) the
// value the previous stage's row holds under a name.
struct MatchValue {
  struct Lit { json::Value value; };
  struct Ref { std::string name; };
  std::variant<Lit, Ref> kind;
};

// One predicate: the member `field` of the value bound to `var`, compared
// by `op` with `value` (the member on the left).
struct MatchWhere {
  std::string var;
  std::string field;
  CmpOp op = CmpOp::Eq;
  MatchValue value;
};

// One BM25 score comparison or ST_DWITHIN test of a MATCH WHERE.
struct MatchFilterFn {
  struct Bm25 {
    std::string field;  // without the variable written before it
    std::string query;
    double threshold = 0.0;
    CmpOp op = CmpOp::Gt;
  };
  struct StDWithin {
    double lat = 0.0;
    double lon = 0.0;
    double max_meters = 0.0;
  };
  std::variant<Bm25, StDWithin> kind;
};

// The arithmetic inside SUM, AVG, MIN and MAX: * and / bind tighter than
// + and -, each level grouping from the left.
struct MatchArith {
  struct Field { std::string var; std::string field; };  // field "*": the bound value
  struct Lit { double value = 0.0; };
  struct Mul { Box<MatchArith> left; Box<MatchArith> right; };
  struct Add { Box<MatchArith> left; Box<MatchArith> right; };
  struct Sub { Box<MatchArith> left; Box<MatchArith> right; };
  struct Div { Box<MatchArith> left; Box<MatchArith> right; };
  std::variant<Field, Lit, Mul, Add, Sub, Div> kind;
};

// The string expressions of a `Text` item.
struct TextExpr {
  struct Field { std::string var; std::string field; };
  struct Lit { std::string text; };
  struct Concat { std::vector<TextExpr> parts; };
  struct ConcatWs { std::string sep; std::vector<TextExpr> parts; };
  struct Lower { Box<TextExpr> operand; };
  struct Coalesce { std::vector<TextExpr> parts; };
  std::variant<Field, Lit, Concat, ConcatWs, Lower, Coalesce> kind;
};

enum class PathFnKind : uint8_t { Length, Nodes, Relationships };

// The expression of one MATCH select item. The first 22 kinds keep their
// fixed order; `CountValues` is COUNT(v.f) or COUNT(v) without DISTINCT,
// which counts the rows whose value is present and not null.
struct MatchExpr {
  struct VarField { std::string var; std::string field; };  // field "*": v alone
  struct WholeVar { std::string var; };
  struct CountDistinct { std::string var; std::string field; };
  struct Sum { MatchArith arith; };
  struct CountAll {};
  struct Avg { MatchArith arith; };
  struct Min { MatchArith arith; };
  struct Max { MatchArith arith; };
  struct PathAvg { std::string var; std::string field; };
  struct PathSum { std::string var; std::string field; };
  struct PathMin { std::string var; std::string field; };
  struct PathMax { std::string var; std::string field; };
  struct PathProduct { std::string var; std::string field; };
  struct PathFirst { std::string var; std::string field; };
  struct PathLast { std::string var; std::string field; };
  struct Case { PlainCase plain; };
  struct AgeDays { std::string var; std::string field; };
  struct AgeHours { std::string var; std::string field; };
  struct Now {};
  struct JsonArrayLength { std::string var; std::string field; };
  struct PathFn { PathFnKind fn = PathFnKind::Length; std::string var; };
  struct Text { TextExpr text; };
  struct CountValues { std::string var; std::string field; };
  std::variant<VarField, WholeVar, CountDistinct, Sum, CountAll, Avg, Min, Max, PathAvg,
               PathSum, PathMin, PathMax, PathProduct, PathFirst, PathLast, Case, AgeDays,
               AgeHours, Now, JsonArrayLength, PathFn, Text, CountValues>
      kind;
};

// One select item: its expression and the key of its value in each row.
struct MatchItem {
  MatchExpr expr;
  std::string alias;
};

// The arithmetic of a WITH item.
struct WithExpr {
  struct Field { std::string var; std::string field; };
  struct Name { std::string name; };  // a variable or an earlier alias
  struct Lit { double value = 0.0; };
  struct Mul { Box<WithExpr> left; Box<WithExpr> right; };
  struct Add { Box<WithExpr> left; Box<WithExpr> right; };
  struct Sub { Box<WithExpr> left; Box<WithExpr> right; };
  struct Div { Box<WithExpr> left; Box<WithExpr> right; };
  std::variant<Field, Name, Lit, Mul, Add, Sub, Div> kind;
};

enum class WithItemKind : uint8_t { Expr, Sum, Avg, Min, Max, Count };

// One item of a WITH clause; `expr` is absent for Count only.
struct WithItem {
  WithItemKind kind = WithItemKind::Expr;
  std::optional<WithExpr> expr;
  std::string alias;
};

// One WITH ... MATCH stage.
struct WithStage {
  StartKind start_kind = StartKind::StartNode;
  uint64_t start_value = 0;
  std::vector<WithItem> items;
  std::vector<PatternHop> hops;
  // The stage WHERE, then the conditions written in the start pattern,
  // then the hop maps' predicates.
  std::vector<MatchWhere> where_preds;
  std::optional<std::string> start_var;
  // The label of the start pattern: a node the previous stage's row
  // carries must be a member of that collection.
  std::optional<std::string> start_label;
  // The `_key` condition that picked the stage's own start, kept so that a
  // start supplied by the previous stage's row is still tested by it.
  std::vector<MatchWhere> start_key_conds;
};

// One SELECT ... FROM MATCH query.
struct MatchQuery {
  std::optional<uint64_t> limit;
  StartKind start_kind = StartKind::StartAll;
  uint64_t start_value = 0;
  std::vector<PatternHop> hops;
  std::vector<MatchItem> items;  // empty for the graph form
  // The first node's map, the hop maps, then WHERE, in that order.
  std::vector<MatchWhere> where_preds;
  std::vector<MatchFilterFn> filter_fns;
  std::optional<std::string> start_var;
  std::optional<std::vector<std::pair<std::string, std::string>>> group_by;
  std::optional<std::string> order_key;
  bool order_asc = true;
  std::optional<std::vector<WithStage>> with_stages;
  std::optional<std::string> path_var;
  std::optional<ScoreExpr> order_score;  // at most one of order_key and order_score
  bool distinct = false;
  bool graph_output = false;
  // When a `_key` equality on a labelled start picked the start: the label
  // and the key, so that the start is the member of the label whose
  // `_key` is the key, wherever that member is filed.
  struct KeyStart {
    std::string label;
    std::string key;
  };
  std::optional<KeyStart> start_key;
};

enum class PathQuantifier : uint8_t { Any, All, None, Single };

// ANY/ALL/NONE/SINGLE(n IN nodes(p) WHERE n.field op value).
struct PathCond {
  PathQuantifier quantifier = PathQuantifier::Any;
  std::string path_var;
  std::string field;
  CmpOp op = CmpOp::Eq;
  json::Value value;
};

// A shortest path between two nodes given by their keys: the shortest
// form of a query, and a shortest source of a several-source query.
struct ShortestPathQuery {
  std::optional<uint64_t> limit;
  std::string start_slug;  // label + "/" + key when the pattern has a label
  std::string end_slug;
  std::string start_var;
  std::string end_var;
  std::vector<MatchItem> items;
  std::vector<PathCond> path_conds;
  std::optional<std::string> path_var;
  std::optional<std::pair<std::string, bool>> order_by;  // key, ascending
  uint64_t type_hash = 0;             // 0 for any type
  std::optional<uint32_t> max_hops;   // absent when none is written
  // The other `=` conditions on the start or end variable, for the runner
  // to test on that node.
  std::vector<MatchWhere> endpoint_conds;
};

// One condition of a several-source query: the value of `field` under
// `alias` in a joined row, compared by `op`.
struct JoinCondition {
  std::string alias;
  std::string field;
  json::Value value;
  CmpOp op = CmpOp::Eq;
};

struct FromSource {
  struct Match { MatchQuery query; };
  struct Shortest { ShortestPathQuery query; };
  struct Collection {
    std::string alias;  // the AS name, or the collection name
    uint64_t collection_hash = 0;
  };
  std::variant<Match, Shortest, Collection> kind;
};

// SELECT items FROM source, source, ... [WHERE] [ORDER BY] [LIMIT].
struct MultiSourceQuery {
  std::optional<uint64_t> limit;
  std::vector<FromSource> sources;
  std::vector<MatchItem> items;
  // Written order; a pattern or shortest source's own conditions among
  // them.
  std::vector<JoinCondition> conditions;
  std::optional<std::string> order_key;
  bool order_asc = true;
};

}  // namespace quendal::query
