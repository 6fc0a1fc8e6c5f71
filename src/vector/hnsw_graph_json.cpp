// Writer and reader of the HNSW graph's JSON form. The reader drives the
// pull cursor member by member so that its errors name the graph's own
// expectations ("missing field `nodes`", "struct HnswGraph with 5
// elements", ...).
#include "vector/hnsw_graph_json.h"

#include <array>

#include "common/json_writer.h"

namespace quendal {

namespace {

using json::Reader;

// Turns a graph into JSON text and back. Reading chooses between object and array form by the
// first character, and both forms hand each value to read_field under its index in the field
// table. Helpers for numbers, lists, nodes and the entry point consume one value each from the
// shared cursor, so their calls must follow the order of the text. The first error ends the read
// and goes up to the caller, and the partly filled graph is dropped.
constexpr std::string_view kGraphName = "struct HnswGraph";
constexpr std::array<std::string_view, 5> kFields = {"m", "m_max0", "level_mult", "nodes",
                                                     "entry_point"};
// The order must match kFields, because an index into that table is cast to this enum. The entry
// point stays last so that the check for missing fields can stop before it.
enum Field { kM, kMMax0, kLevelMult, kNodes, kEntryPoint };

void write_id_list(const std::vector<NodeId>& ids, std::string& out) {
  out.push_back('[');
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out.push_back(',');
    json::write_u64(ids[i], out);
  }
  out.push_back(']');
}

// The refusal of a value that is not the expected kind: containers at
// their opening bracket, scalars after they are read.
Error wrong_kind(Reader& r, std::string_view expected) {
  // A container is refused without reading its contents. A scalar has to be parsed first, so a
  // malformed one reports its own parse error instead of a type mismatch.
  int c = r.peek();
  if (c == '[' || c == '{') {
    std::string m = "invalid type: ";
    m.append(c == '[' ? "sequence" : "map").append(", expected ").append(expected);
    return r.peek_error(m);
  }
  auto v = r.value();
  if (!v.ok()) return std::move(v).error();
  return r.invalid_type(*v, expected);
}

Result<uint64_t> read_u64(Reader& r) {
  int c = r.peek();
  // Only a digit or a minus sign can start a number, so anything else is refused before number()
  // is called.
  if (c != '-' && (c < '0' || c > '9')) return wrong_kind(r, "u64");
  QD_ASSIGN_OR_RETURN(json::Value v, r.number());
  if (v.kind() == json::Kind::UInt) return *v.as_u64();
  // A negative integer such as -3 is a number of the wrong value, while a fraction such as 1.5 is
  // reported as the wrong type.
  if (v.kind() == json::Kind::Int) return r.invalid_value(v, "u64");
  return r.invalid_type(v, "u64");
}

Result<double> read_f64(Reader& r) {
  int c = r.peek();
  if (c != '-' && (c < '0' || c > '9')) return wrong_kind(r, "f64");
  QD_ASSIGN_OR_RETURN(json::Value v, r.number());
  // Integers pass too: a multiplier written as 1 is read as 1.0.
  return *v.as_f64();
}

// A JSON array, calling `element` once per element.
template <typename F>
Status read_array(Reader& r, std::string_view expected, F&& element) {
  if (r.peek() != '[') return wrong_kind(r, expected);
  // enter() is paired with leave() after the closing bracket; an error return skips leave(), as
  // the read is over by then. The element callback must consume exactly one value, or next_element
  // would look for a comma or bracket in the wrong place.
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

Status read_id_list(Reader& r, std::vector<NodeId>& out) {
  return read_array(r, "a sequence", [&]() -> Status {
    QD_ASSIGN_OR_RETURN(uint64_t id, read_u64(r));
    out.push_back(id);
    return {};
  });
}

Status read_levels(Reader& r, HnswLevels& out) {
  return read_array(r, "a sequence", [&]() -> Status {
    // The list is added before it is read, so an empty inner array still counts as a level.
    out.emplace_back();
    return read_id_list(r, out.back());
  });
}

// A node key: the decimal digits of a u64 inside the quotes. The name is
// decoded first, so the reader needs no look-ahead past the window of a
// streaming source.
Result<NodeId> read_node_key(Reader& r) {
  QD_ASSIGN_OR_RETURN(std::string name, r.member_name());
  // An empty key becomes a NUL character here and fails the next check, as does any key not
  // starting with a digit or minus sign. A key like "-5" gets past that check but is refused as no
  // u64.
  char c = name.empty() ? '\0' : name[0];
  if (c != '-' && (c < '0' || c > '9')) return r.error("invalid value: expected key to be a number in quotes");
  uint64_t id = 0;
  bool ok = c != '-';
  for (char d : name) {
    // The overflow test runs before the multiplication. With id at 1844674407370955161, a next
    // digit of 5 gives exactly UINT64_MAX and passes, but for 6 the bound drops to
    // 1844674407370955160 and the key is refused. Leading zeros are accepted, so "007" and "7"
    // name the same node.
    if (d < '0' || d > '9' || id > (UINT64_MAX - uint64_t(d - '0')) / 10) {
      ok = false;
      break;
    }
    id = id * 10 + uint64_t(d - '0');
  }
  if (!ok) return r.error("invalid value: string \"" + name + "\", expected u64");
  return id;
}

Status read_nodes(Reader& r, IdMap<HnswLevels>& nodes) {
  if (r.peek() != '{') return wrong_kind(r, "a map");
  QD_TRY(r.enter());
  r.bump();
  for (bool first = true;; first = false) {
    QD_ASSIGN_OR_RETURN(bool more, r.next_member(first));
    if (!more) break;
    QD_ASSIGN_OR_RETURN(NodeId id, read_node_key(r));
    // Fresh for each member, so a repeated key replaces the earlier lists instead of adding to
    // them.
    HnswLevels levels;
    QD_TRY(read_levels(r, levels));
    nodes[id] = std::move(levels);  // a repeated key: the later value wins
  }
  r.leave();
  return {};
}

Status read_entry_point(Reader& r, std::optional<HnswEntry>& out) {
  if (r.peek() == 'n') {
    QD_TRY(r.literal());  // null; true/false are refused below
    out.reset();
    return {};
  }
  if (r.peek() != '[') return wrong_kind(r, "a tuple of size 2");
  QD_TRY(r.enter());
  r.bump();
  // The pair is collected in a local and stored only once the closing bracket is reached, so a
  // failed read leaves out unchanged.
  HnswEntry e;
  for (int i = 0; i < 2; ++i) {
    QD_ASSIGN_OR_RETURN(bool more, r.next_element(i == 0));
    // The length reported is the number of elements read so far: [7] fails here with 1.
    if (!more) return r.invalid_length(size_t(i), "a tuple of size 2");
    QD_ASSIGN_OR_RETURN(uint64_t v, read_u64(r));
    (i == 0 ? e.id : e.level) = v;
  }
  QD_ASSIGN_OR_RETURN(bool extra, r.next_element(false));
  if (extra) return r.peek_error("trailing characters");
  r.leave();
  out = e;
  return {};
}

// Both forms pass an index from 0 to 4, so each call reaches one of the cases and the final return
// only completes the function.
Status read_field(Reader& r, size_t field, HnswGraph& g) {
  switch (static_cast<Field>(field)) {
    case kM: {
      QD_ASSIGN_OR_RETURN(g.m, read_u64(r));
      return {};
    }
    case kMMax0: {
      QD_ASSIGN_OR_RETURN(g.m_max0, read_u64(r));
      return {};
    }
    case kLevelMult: {
      QD_ASSIGN_OR_RETURN(g.level_mult, read_f64(r));
      return {};
    }
    case kNodes: return read_nodes(r, g.nodes);
    case kEntryPoint: return read_entry_point(r, g.entry_point);
  }
  return {};
}

int field_index(std::string_view name) {
  for (size_t i = 0; i < kFields.size(); ++i)
    if (kFields[i] == name) return int(i);
  // -1 marks an unknown name, which the object form skips.
  return -1;
}

Result<HnswGraph> read_array_form(Reader& r) {
  HnswGraph g;
  QD_TRY(r.enter());
  r.bump();
  for (size_t i = 0; i < kFields.size(); ++i) {
    QD_ASSIGN_OR_RETURN(bool more, r.next_element(i == 0));
    // The position alone identifies a value here, so none may be left out; a graph without an
    // entry point needs an explicit null.
    if (!more) return r.invalid_length(i, std::string(kGraphName) + " with 5 elements");
    QD_TRY(read_field(r, i, g));
  }
  QD_ASSIGN_OR_RETURN(bool extra, r.next_element(false));
  if (extra) return r.peek_error("trailing characters");
  r.leave();
  return g;
}

Result<HnswGraph> read_object_form(Reader& r) {
  HnswGraph g;
  g.nodes = {};
  QD_TRY(r.enter());
  r.bump();
  // One bit per field index. After m and nodes it holds 1 + 8 = 9, and the check at the end then
  // names m_max0, the first required bit still clear.
  uint32_t seen = 0;
  for (bool first = true;; first = false) {
    QD_ASSIGN_OR_RETURN(bool more, r.next_member(first));
    if (!more) break;
    QD_ASSIGN_OR_RETURN(std::string name, r.member_name());
    int i = field_index(name);
    if (i < 0) {
      // The unknown member's value still has to be consumed, so that the cursor stands at the next
      // comma or closing brace.
      QD_TRY(r.skip_value());
      continue;
    }
    // Tested before the value is read, so a second occurrence never overwrites the first.
    if (seen & (1u << i)) return r.error("duplicate field `" + name + "`");
    seen |= 1u << i;
    QD_TRY(read_field(r, size_t(i), g));
  }
  r.leave();
  // The bound is the enum value 4, which checks the four fields before the entry point and lets
  // that one be absent.
  for (size_t i = 0; i < kEntryPoint; ++i)
    if (!(seen & (1u << i))) return r.error("missing field `" + std::string(kFields[i]) + "`");
  return g;
}

}  // namespace

// Appends to out without clearing it, so a caller can write the graph into a larger document. An
// empty graph ends in "nodes":{},"entry_point":null}.
void write_hnsw_graph(const HnswGraph& graph, std::string& out) {
  out.append("{\"m\":");
  json::write_u64(graph.m, out);
  out.append(",\"m_max0\":");
  json::write_u64(graph.m_max0, out);
  out.append(",\"level_mult\":");
  json::write_f64(graph.level_mult, out);
  out.append(",\"nodes\":{");
  // for_each passes no position, so this flag decides where commas go between nodes.
  bool first = true;
  graph.nodes.for_each([&](NodeId id, const HnswLevels& levels) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('"');
    json::write_u64(id, out);
    out.append("\":[");
    for (size_t l = 0; l < levels.size(); ++l) {
      if (l > 0) out.push_back(',');
      write_id_list(levels[l], out);
    }
    out.push_back(']');
  });
  out.append("},\"entry_point\":");
  if (graph.entry_point) {
    out.push_back('[');
    json::write_u64(graph.entry_point->id, out);
    out.push_back(',');
    json::write_u64(graph.entry_point->level, out);
    out.push_back(']');
  } else {
    out.append("null");
  }
  out.push_back('}');
}

// Leaves the cursor just after the graph, without checking what follows, because the surrounding
// document may continue.
Result<HnswGraph> deserialize_hnsw_graph(Reader& r) {
  int c = r.peek();
  if (c == '[') return read_array_form(r);
  if (c == '{') return read_object_form(r);
  return wrong_kind(r, kGraphName);
}

Result<HnswGraph> deserialize_hnsw_graph(std::string_view text) {
  Reader r(text);
  QD_ASSIGN_OR_RETURN(HnswGraph g, deserialize_hnsw_graph(r));
  // Text left over after the graph makes the whole read fail.
  QD_TRY(r.finish());
  return g;
}

}  // namespace quendal
