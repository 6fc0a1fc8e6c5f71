// SHOW statements; see show.h. Each form walks one in-memory table once:
// SHOW TABLES the collection table with each member's record, SHOW EDGES
// the forward adjacency of the nodes that have a collection, SHOW t the
// members of t (reading each document with the bounded reader). Nothing
// is cached between statements and nothing is changed. Members, records
// and adjacency come from the merged lookups, so a paged handle answers
// over its overlay without loading its files.
#include "lib/show.h"

#include <algorithm>
#include <optional>

#include "common/hash.h"
#include "common/unicode.h"
#include "common/utf8.h"
#include "lib/database.h"
#include "lib/edge_listing.h"
#include "schema/schema_map.h"
#include "sql/lexer.h"
#include "sql/literals.h"
#include "sql/parser.h"
#include "sql/token.h"
#include "storage/collections.h"
#include "storage/payload_store.h"

namespace quendal {
namespace {

using query::HitRecord;
using query::HitRecords;

// One struct per statement form, gathered in ShowStatement: the parser fills one in, and run_show
// picks the table walk by its type.
struct ShowTables {};
// An unset end leaves that side unfiltered. A set end that names no known collection is not an
// error; it matches nothing and the statement has no rows.
struct ShowEdges {
  std::optional<std::string> from;
  std::optional<std::string> to;
};
struct ShowCollection {
  std::string name;
};
struct ShowCreateTable {
  std::string name;
};
using ShowStatement = std::variant<ShowTables, ShowEdges, ShowCollection, ShowCreateTable>;

constexpr const char* kShowForms = "TABLES, CREATE TABLE, EDGES, or a collection name";

sql::ParseError expected(const char* what, const sql::Token& t) {
  return sql::ExpectedError{what, sql::token_debug_text(t)};
}

// Changes the bytes a to z only, so the bytes of a multi-byte UTF-8 character pass through
// unchanged.
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Called with EDGES already consumed. FROM is tried before TO, each once, so in "SHOW EDGES TO b
// FROM a" only the TO is taken and the FROM is left unread.
sql::ParseResult<ShowStatement> parse_show_edges(sql::Parser& p) {
  ShowEdges e;
  if (sql::accept_keyword(p, sql::Keyword::From)) {
    QD_ASSIGN_OR_RETURN(std::string from, sql::parse_identifier(p));
    e.from = std::move(from);
  }
  if (sql::accept_keyword(p, sql::Keyword::To)) {
    QD_ASSIGN_OR_RETURN(std::string to, sql::parse_identifier(p));
    e.to = std::move(to);
  }
  return ShowStatement{std::move(e)};
}

sql::ParseResult<ShowStatement> parse_show(std::string_view text) {
  QD_ASSIGN_OR_RETURN(std::vector<sql::Token> tokens, sql::tokenize(text));
  sql::Parser p(std::move(tokens), {});
  QD_TRY(sql::expect_keyword(p, sql::Keyword::Show, "SHOW"));
  const sql::Token& t = sql::peek_token(p);
  if (t.is_keyword(sql::Keyword::Create)) {
    sql::advance_token(p);
    if (!sql::peek_token(p).is_keyword(sql::Keyword::Table)) return expected("TABLE", sql::peek_token(p));
    sql::advance_token(p);
    QD_ASSIGN_OR_RETURN(std::string name, sql::parse_identifier(p));
    return ShowStatement{ShowCreateTable{std::move(name)}};
  }
  if (t.is_keyword(sql::Keyword::Table)) {
    sql::advance_token(p);
    // Without an identifier after it, SHOW TABLE is answered like SHOW TABLES; with one, it means
    // the same as SHOW CREATE TABLE.
    if (!sql::peek_token(p).is(sql::TokenKind::Ident)) return ShowStatement{ShowTables{}};
    QD_ASSIGN_OR_RETURN(std::string name, sql::parse_identifier(p));
    return ShowStatement{ShowCreateTable{std::move(name)}};
  }
  if (!t.is(sql::TokenKind::Ident)) return expected(kShowForms, t);
  // TABLES and EDGES arrive as plain identifiers, so they are matched by text in any ASCII case.
  // They are tested before the collection form, which means a collection with such a name is not
  // reached through SHOW t.
  std::string upper = ascii_upper(t.text);
  if (upper == "TABLES") return ShowStatement{ShowTables{}};
  if (upper == "EDGES") {
    sql::advance_token(p);
    return parse_show_edges(p);
  }
  // Nothing has been consumed since t was peeked, so this reads t itself as the collection name.
  QD_ASSIGN_OR_RETURN(std::string name, sql::parse_identifier(p));
  return ShowStatement{ShowCollection{std::move(name)}};
}

// Every row in the SHOW answers is built here, so its payload is always set; the sort in
// show_all_edges relies on that when it dereferences the payload unchecked.
HitRecord object_row(json::Object o) { return HitRecord{std::string(), json::Value(std::move(o)), 0}; }

// ---- SHOW TABLES

HitRecords show_tables(const Database& db) {
  // Maps a name to its member count and payload bytes. The ordered map sorts the rows by name and
  // lets declared tables merge with the counted ones.
  std::map<std::string, std::pair<uint64_t, uint64_t>, std::less<>> tables;
  for (uint32_t i = 1; i < db.view().collections().count(); ++i) {
    const Collection& c = db.view().collections().at(i);
    // A table is what SELECT finds, or what a declaration names (below):
    // an entry without members lists nothing, whatever its name's history
    // (a table renamed away, or emptied by a put that moved its last row).
    const uint64_t count = db.member_count(i);
    if (count == 0) continue;
    // The size adds up the payload lengths of the members that resolve. An id that does not
    // resolve adds no bytes, though the count, taken from member_count, is not lowered for it.
    uint64_t size = 0;
    for (NodeId id : db.collection_members(c.hash).value_or(std::vector<NodeId>{}))
      if (NodeRef n = db.resolve_node(id)) size += n->payload_len;
    tables[c.name] = {count, size};
  }
  // try_emplace leaves an entry that is already there alone: a declared table with 3 members keeps
  // its count of 3, while one without members is added with 0 and 0.
  for (const auto& [name, schema] : db.view().schemas()) tables.try_emplace(name, 0, 0);
  HitRecords rows;
  rows.reserve(tables.size());
  for (const auto& [name, counts] : tables)
    rows.push_back(object_row({{"name", json::Value(name)},
                               {"count", json::Value(counts.first)},
                               {"size_bytes", json::Value(counts.second)}}));
  return rows;
}

// ---- SHOW EDGES

const std::string& collection_name_at(const Database& db, uint32_t c) { return db.view().collections().at(c).name; }

// for_each_named_edge over both layers of a paged handle: the sources are
// every stored node, the files' included.
template <typename F>
void for_each_collection_edge(const Database& db, F&& f) {
  // Without deferred topology the plain walk is enough. The loop below goes through the merged
  // lookups instead, one node at a time.
  if (!db.deferred_topology()) return for_each_named_edge(db, f);
  for (NodeId id : db.all_node_ids()) {
    NodeRef n = db.resolve_node(id);
    if (!n || n->collection == kNoCollection) continue;
    AdjView out = db.out_edges(id);
    if (!out) continue;
    // An edge whose type hash has no known name is passed over and so appears in no count.
    for (const AdjEntry& e : *out)
      if (const std::string* type = db.view().edges().type_name(e.type_hash)) f(*n, e, *type);
  }
}

HitRecords show_all_edges(const Database& db, const std::optional<std::string>& to) {
  std::optional<uint32_t> target;
  // An unknown name leaves target set, but to kNoCollection. Peers without a collection are
  // dropped before the comparison below, so nothing matches.
  if (to) target = db.view().collections().find(seahash(*to));
  EdgeShapeCounts counts;
  for_each_collection_edge(db, [&](const NodeData& n, const AdjEntry& e, const std::string& type) {
    NodeRef peer = db.resolve_node(e.peer);
    if (!peer || peer->collection == kNoCollection) return;
    if (target && peer->collection != *target) return;
    ++counts[{collection_name_at(db, n.collection), type, collection_name_at(db, peer->collection)}];
  });
  HitRecords rows = edge_summary_rows(std::move(counts));
  // The counts come out of a hash map, so the rows are put in order of "from" here. Rows with
  // equal "from" keep the map's order, which is unspecified.
  std::stable_sort(rows.begin(), rows.end(), [](const HitRecord& a, const HitRecord& b) {
    return a.payload->find("from")->as_string() < b.payload->find("from")->as_string();
  });
  return rows;
}

HitRecords show_edges_from(const Database& db, const std::string& from, const std::optional<std::string>& to) {
  const uint32_t source = db.view().collections().find(seahash(from));
  EdgeTypeCounts counts;
  // An unknown source skips the walk and gives no rows. The check also keeps nodes without a
  // collection from matching it.
  if (source != kNoCollection) {
    const uint32_t target = to ? db.view().collections().find(seahash(*to)) : kNoCollection;
    for_each_collection_edge(db, [&](const NodeData& n, const AdjEntry& e, const std::string& type) {
      if (n.collection != source) return;
      // The peer is looked up only when TO is given. Without it, an edge to a node outside any
      // collection is counted too, which show_all_edges leaves out.
      if (to) {
        NodeRef peer = db.resolve_node(e.peer);
        // The kNoCollection test is needed because an unknown TO name makes target kNoCollection
        // as well; without it, peers that have no collection would match that name.
        if (!peer || peer->collection == kNoCollection || peer->collection != target) return;
      }
      ++counts[type];
    });
  }
  return to ? edge_summary_rows_from_to(std::move(counts), from, *to)
            : edge_summary_rows_from(std::move(counts), from);
}

// ---- SHOW t

std::string_view inferred_type(const json::Value& v) {
  // An empty result means the value tells nothing about the type; show_collection then keeps
  // looking in later members.
  switch (v.kind()) {
    case json::Kind::Null: return {};
    case json::Kind::Bool: return "BOOLEAN";
    case json::Kind::Int:
    case json::Kind::UInt: return "INTEGER";
    case json::Kind::Float: return "REAL";
    case json::Kind::String: return "TEXT";
    case json::Kind::Array: {
      const json::Array& a = v.as_array();
      // all_of is true for an empty array, so [] is a VECTOR like [1, 2.5], while [1, "a"] is
      // JSON.
      bool numbers = std::all_of(a.begin(), a.end(), [](const json::Value& x) { return x.is_number(); });
      return numbers ? "VECTOR" : "JSON";
    }
    case json::Kind::Object: return "JSON";
  }
  return {};
}

bool is_hidden_member(std::string_view name) {
  return name == "_id" || name == "_created_unix" || name == "_updated_unix" || name == "_collection";
}

// Lists the columns in the schema's own order and reads no document, so fields that are stored but
// not declared do not appear.
HitRecords show_declared_columns(const schema::TableSchema& schema) {
  HitRecords rows;
  for (const schema::FieldDef& f : schema.fields)
    rows.push_back(object_row({{"field", json::Value(f.name)},
                               {"type", json::Value(schema::field_type_sql_word(f.ty))},
                               {"primary_key", json::Value(f.is_primary_key)},
                               {"source", json::Value("declared")}}));
  return rows;
}

// A declared schema takes precedence. Otherwise the first non-null value met for a field decides
// its type: members {"a": null}, {"a": 1}, {"a": "x"} in that order give INTEGER.
HitRecords show_collection(const Database& db, const std::string& name) {
  if (const schema::TableSchema* schema = db.view().schemas().find(name)) return show_declared_columns(*schema);
  // The views point at the string literals inferred_type returns, so they stay valid after each
  // document is gone.
  std::map<std::string, std::string_view, std::less<>> fields;
  if (auto members = db.find_member_list(seahash(name))) {
    for (NodeId id : *members) {
      NodeRef n = db.resolve_node(id);
      if (!n) continue;
      std::optional<json::Value> doc = db.view().payloads().read_value(n->payload_offset, n->payload_len);
      // A payload that cannot be read, or is not an object, is skipped without failing the
      // statement.
      if (!doc || !doc->is_object()) continue;
      for (const auto& [field, value] : doc->as_object()) {
        if (is_hidden_member(field) || fields.find(field) != fields.end()) continue;
        std::string_view type = inferred_type(value);
        // A null value is not recorded, so a field that is null in every member gets no row.
        if (!type.empty()) fields.emplace(field, type);
      }
    }
  }
  HitRecords rows;
  rows.reserve(fields.size());
  for (const auto& [field, type] : fields)
    rows.push_back(object_row({{"field", json::Value(field)},
                               {"type", json::Value(type)},
                               {"source", json::Value("inferred")}}));
  return rows;
}

// Always gives one row; for a name without a declaration its text is an SQL comment saying so, not
// an error.
HitRecords show_create_table(const Database& db, const std::string& name) {
  std::optional<std::string> ddl = db.schema_ddl(name);
  std::string text = ddl ? std::move(*ddl) : "-- no CREATE TABLE declared for '" + name + "'";
  HitRecords rows;
  rows.push_back(object_row({{"ddl", json::Value(std::move(text))}}));
  return rows;
}

}  // namespace

bool is_show_text(std::string_view sql) {
  std::string_view s = unicode::trim_start(sql);
  if (s.size() < 4) return false;
  for (size_t k = 0; k < 4; ++k) {
    char c = s[k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "show"[k]) return false;
  }
  if (s.size() == 4) return true;
  // The word must end here: "show" alone and "SHOW t" pass, "showing" and "show;" do not. Bytes
  // that are not valid UTF-8 also give false.
  Utf8Char next = decode_utf8(s, 4);
  return next.valid && unicode::is_white_space(next.code);
}

sql::ParseResult<HitRecords> run_show(const Database& db, std::string_view sql) {
  QD_ASSIGN_OR_RETURN(ShowStatement statement, parse_show(sql));
  return std::visit(
      [&](const auto& s) -> HitRecords {
        using K = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<K, ShowTables>) {
          return show_tables(db);
        } else if constexpr (std::is_same_v<K, ShowEdges>) {
          return s.from ? show_edges_from(db, *s.from, s.to) : show_all_edges(db, s.to);
        } else if constexpr (std::is_same_v<K, ShowCollection>) {
          return show_collection(db, s.name);
        } else {
          // Makes a new alternative in ShowStatement fail to compile here until it gets its own
          // branch.
          static_assert(std::is_same_v<K, ShowCreateTable>);
          return show_create_table(db, s.name);
        }
      },
      statement);
}

// ---- Row builders

size_t EdgeShapeHash::operator()(const EdgeShape& s) const {
  auto h = std::hash<std::string>();
  // The factors make position count: with part hashes 1, 2, 3 the result is 961 + 62 + 3 = 1026,
  // and with 3, 2, 1 it is 2946. Overflow wraps, which does no harm in a hash.
  return h(std::get<0>(s)) * 31 * 31 + h(std::get<1>(s)) * 31 + h(std::get<2>(s));
}

// The rows follow the hash map's order; a caller that needs an order sorts them afterwards.
HitRecords edge_summary_rows(EdgeShapeCounts counts) {
  HitRecords rows;
  rows.reserve(counts.size());
  for (auto& [shape, count] : counts) {
    auto& [from, type, to] = shape;
    rows.push_back(object_row({{"from", json::Value(from)},
                               {"type", json::Value(type)},
                               {"to", json::Value(to)},
                               {"count", json::Value(count)}}));
  }
  return rows;
}

// The ordered map gives the rows sorted by type, and empty counts give no rows.
HitRecords edge_summary_rows_from(EdgeTypeCounts counts, std::string_view from) {
  HitRecords rows;
  rows.reserve(counts.size());
  for (auto& [type, count] : counts)
    rows.push_back(object_row(
        {{"from", json::Value(from)}, {"type", json::Value(type)}, {"count", json::Value(count)}}));
  return rows;
}

HitRecords edge_summary_rows_from_to(EdgeTypeCounts counts, std::string_view from, std::string_view to) {
  HitRecords rows;
  rows.reserve(counts.size());
  for (auto& [type, count] : counts)
    rows.push_back(object_row({{"from", json::Value(from)},
                               {"type", json::Value(type)},
                               {"to", json::Value(to)},
                               {"count", json::Value(count)}}));
  return rows;
}

}  // namespace quendal
