// Pattern expansion for the MATCH matcher: the start nodes of a pattern,
// the binding pass that walks the hops at the level of node ids, and the
// materialising pass that turns each match into a binding map over
// payloads parsed once per query (walk counting is in walk_counts.h).
//
// A hop's label restricts the node the hop ends on to the members of the
// collection of that name; the nodes a multi-edge hop passes through on
// the way are free. The first node's label is not a hop's: it chose the
// start nodes already.
//
// One context per query holds what bounds it: a budget of rows held (the
// walks of a level, the results of a hop, binding and materialised rows,
// the rows of a WITH stage), checked before anything grows past it, and a
// cancellation hook asked every 4096 adjacency lists. The errors of this layer are the texts
// of invalid-value errors, without their "invalid value: " prefix.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json_value.h"
#include "common/result.h"
#include "query/exec/match_eval.h"
#include "query/plan/match_query.h"
#include "storage/node_map.h"

namespace quendal {
class StoreView;
}

namespace quendal::query {

inline constexpr uint64_t kMatchRowBudget = 4000000;

class MatchContext {
 public:
  explicit MatchContext(const StoreView& db) : db_(db) {}
  const StoreView& db() const { return db_; }

  // Fails once `held` rows would exceed the budget.
  Status check_rows(uint64_t held) const;
  // One adjacency list read; every 4096th asks the cancellation hook
  // (query/exec/cancel_hook.h).
  Status tick();

  // The payload of a node, parsed once per query and shared; JSON null
  // when it has none or cannot be read.
  std::shared_ptr<const json::Value> payload(uint64_t node);
  // The named top-level members of a node's payload, as one object read
  // once per query (the members a full parse would give); `names` must be
  // the same on every call of one query.
  std::shared_ptr<const json::Value> members(uint64_t node, std::span<const std::string_view> names);
  // Whether the node has a payload that reads.
  bool has_payload(uint64_t node);
  // Reads the payloads of `nodes` not yet held, in payload-offset order.
  void load_payloads(std::vector<uint64_t> nodes);
  // The same for the members of `nodes`.
  void load_members(std::vector<uint64_t> nodes, std::span<const std::string_view> names);

  // A shortcut that knows no two of its rows are equal says so; the
  // runner then skips its DISTINCT pass.
  void mark_rows_distinct() { rows_distinct_ = true; }
  bool rows_distinct() const { return rows_distinct_; }

  // Test hook: the number of payloads parsed so far.
  uint64_t TEST_payload_reads() const { return payload_reads_; }

 private:
  const StoreView& db_;
  uint64_t lists_read_ = 0;
  uint64_t payload_reads_ = 0;
  bool rows_distinct_ = false;
  std::unordered_map<uint64_t, std::shared_ptr<const json::Value>> payloads_;
  std::unordered_map<uint64_t, std::shared_ptr<const json::Value>> members_;
  std::string scratch_;
};

// What a hop's label asks of the node the hop ends on: that it be a member
// of the collection of that name. The label is looked up once, so a test
// is one comparison of table indexes on a record the caller resolved.
// A WITH stage's start label asks the same of the node a row carries.
class HopLabel {
 public:
  // No label: every node passes.
  HopLabel() = default;
  HopLabel(const StoreView& db, const std::optional<std::string>& label);
  HopLabel(const StoreView& db, const PatternHop& hop) : HopLabel(db, hop.label) {}

  bool restricts() const { return restricts_; }
  bool admits(const NodeData& node) const { return !restricts_ || node.collection == collection_; }
  // The same for a node found by id; a node that does not resolve fails.
  bool admits(const StoreView& db, uint64_t node) const;

 private:
  // A collection index no node holds: the label of no collection.
  static constexpr uint32_t kNoMember = UINT32_MAX;
  bool restricts_ = false;
  uint32_t collection_ = kNoMember;
};

// The start nodes: the node (when it exists), the members of the
// collection in member order, or every node.
std::vector<uint64_t> resolve_start_ids(const StoreView& db, StartKind kind, uint64_t value);

// The edge a one-edge hop followed, as its adjacency entry says.
struct HopEdge {
  uint64_t type_hash = 0;
  uint32_t meta_id = 0;
  bool reversed = false;  // found in the incoming list: the stored edge runs peer -> node
};

// One match at the level of node ids.
struct BindingRow {
  uint64_t start_id = 0;
  std::vector<uint64_t> hop_nodes;            // the node each hop ended on
  // Only when paths are recorded: the start, then every node of each hop,
  // and per hop the index in path_nodes of its end.
  std::vector<uint64_t> path_nodes;
  std::vector<uint32_t> target_pos;
  // Only when edges are recorded: per hop, the edge of a one-edge hop.
  std::vector<std::optional<HopEdge>> edges;
};

struct ExpandOptions {
  std::optional<uint64_t> row_cap;  // applied to the last hop only
  bool need_paths = false;          // record path_nodes and target_pos, every node of a walk
  bool record_edges = false;        // record the edge of each one-edge hop
};

// The matches of `hops` from `starts`, in expansion order: hop by hop, a
// one-edge hop row by row and entry by entry, a multi-edge hop level by
// level. Undirected walks never step straight back; walks may revisit.
Result<std::vector<BindingRow>> expand_match_pattern(MatchContext& ctx, const std::vector<uint64_t>& starts,
                                                     const std::vector<PatternHop>& hops,
                                                     const ExpandOptions& options);

// The stored edge of one step a -> b of a walk of `hop`, as the object
// {"attrs", "from", "to", "type"}: the first edge a -> b of the hop's type
// (b -> a for a backward hop; for an undirected hop a -> b, else b -> a).
// No stored edge gives the pair in the hop's direction, type "" and attrs
// {}.
json::Value step_edge_object(const StoreView& db, uint64_t a, uint64_t b, const PatternHop& hop);

// What a query reads of each node variable: the whole value, or only some
// top-level members (bound as an object of those members), or nothing (the
// variable is left unbound).
struct VarNeeds {
  std::vector<std::string> whole;       // variables read whole
  std::vector<std::string> by_members;  // variables read only through members
  std::vector<std::string> members;     // the members read, sorted, once each
};

struct MaterializeOptions {
  std::optional<std::string> start_var;  // "__anon_start" when the pattern names none
  std::optional<std::string> path_var;
  bool edge_attrs = true;  // edge variables of one-edge hops bind their attributes
  const VarNeeds* needs = nullptr;  // none: every node variable is bound whole
};

// One binding map per row: the start variable, then per hop its edge
// variable and its target, then the path value {"length", "nodes",
// "relationships"}.
std::vector<BindingMap> materialize_bindings(MatchContext& ctx, const std::vector<BindingRow>& rows,
                                             const std::vector<PatternHop>& hops,
                                             const MaterializeOptions& options);

}  // namespace quendal::query
