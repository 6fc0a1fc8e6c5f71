// Targets over text from outside: SQL (the query entry, EXPLAIN and the
// statement parser against a small database), the JSON reader (and the
// quick object scan, which must never settle what the reader refuses),
// the plan and score JSON readers, the HNSW graph JSON reader and the
// GeoJSON readers of payload geometry. Each has its property where one is cheap:
// accepted JSON, plans and graphs write back to text that rereads to the
// same value.
#include <cmath>
#include <memory>
#include <string>

#include "common/json_quick_scan.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "fuzz_target.h"
#include "geo/geojson.h"
#include "geo/predicates.h"
#include "lib/database.h"
#include "lib/session.h"
#include "persist/restore.h"
#include "persist/snap_hnsw_graph.h"
#include "query/plan/plan_json.h"
#include "query/plan/score_json.h"
#include "sql/statement_parser.h"
#include "vector/hnsw_graph.h"

namespace quendal::fuzz {
namespace {

// ---- sql -----------------------------------------------------------------------

// The small database every query runs against: nodes of two collections
// with text, numbers, nested documents, geometry and vectors, and edges
// with attributes. Queries do not change it.
const Database& sql_db() {
  // Built by the lambda on the first call and kept for the life of the process, so sql_run and
  // plan_json_seeds share one database. The puts and links happen only inside the lambda; callers
  // get a const reference.
  static std::unique_ptr<Database> db = [] {
    auto d = std::make_unique<Database>();
    // Each row is a slug and its document. Fields are missing or null on purpose of coverage: cid
    // has a null age, places/line has no name, and only some people have a bio, so expressions
    // over them meet absent values as well as present ones.
    const char* docs[][2] = {
        {"people/ann", R"({"name":"Ann","age":31,"city":"Oslo","tags":["a","b"],"bio":"red fox runs"})"},
        {"people/bob", R"({"name":"Bob","age":27,"city":"Bergen","nested":{"x":[1,2,{"y":null}]}})"},
        {"people/cid", R"({"name":"Cid","age":null,"bio":"lazy brown dog","score":1.5e10})"},
        {"places/oslo", R"({"name":"Oslo","geometry":{"type":"Point","coordinates":[10.75,59.91]}})"},
        {"places/park", R"({"name":"Park","geometry":{"type":"Polygon","coordinates":[[[10,59],[11,59],[11,60],[10,60],[10,59]]]}})"},
        {"places/line", R"({"geometry":{"type":"LineString","coordinates":[[10,59],[12,61]]}})"},
    };
    for (auto& [slug, doc] : docs) (void)session::put(*d, slug, doc);
    // Enough rows that sorts and groupings leave their small-input paths,
    // with mixed kinds under one field.
    const char* ages[] = {"1", "-0.0", "null", "\"31\"", "1e308", "-5", "2.5", "true", "[1]", "{}"};
    // The moduli differ so that names, ages and cities combine in many ways. Row 13 gets name p6,
    // the age "31" as a string, city c1, and a link to g11, since 13 * 7 = 91 and 91 % 40 = 11. As
    // 7 and 40 share no factor, every g row is the target of exactly one of these links; rows 0
    // and 20 link to themselves, which gives path queries short cycles.
    for (int i = 0; i < 40; ++i) {
      // The age goes in as raw JSON text, not as a quoted string. That is why the string entry of
      // the table carries its own quotes, and why an array, an object or null can stand there.
      std::string doc = "{\"name\":\"p" + std::to_string(i % 7) + "\",\"age\":" + ages[i % 10] +
                        ",\"city\":\"c" + std::to_string(i % 3) + "\",\"bio\":\"red fox " +
                        std::to_string(i) + "\"}";
      (void)session::put(*d, "people/g" + std::to_string(i), doc);
      (void)session::link(*d, "people/g" + std::to_string(i), "people/g" + std::to_string((i * 7) % 40), "knows");
    }
    (void)session::link_meta(*d, "people/ann", "people/bob", "knows", R"({"since":2001,"w":0.5})");
    (void)session::link_meta(*d, "people/bob", "people/cid", "knows", R"({"since":2010})");
    (void)session::link_meta(*d, "people/ann", "places/oslo", "lives", "{}");
    (void)session::link_meta(*d, "people/cid", "people/ann", "knows", "{}");
    (void)session::put_vector(*d, "people/ann", "emb", {1, 0, 0});
    (void)session::put_vector(*d, "people/bob", "emb", {0, 1, 0});
    (void)session::put_vector(*d, "people/cid", "emb", {0.5f, 0.5f, 0});
    // The edges added above by hand also close no gap between the two groups: ann, bob and cid
    // form a knows cycle of their own (ann to bob to cid to ann), apart from the g rows, so
    // variable-length and shortest-path patterns can come back to their start.
    return d;
  }();
  return *db;
}

// These texts serve twice: as the inputs of the sql target and, through plan_json_seeds, as the
// source of the plans that target starts from. A statement added here can therefore add a plan
// seed too.
void sql_seeds(std::vector<std::string>& out) {
  // The list covers reads, writes, DDL, settings and transaction words. The text with two
  // placeholders compares age first and name second, which is the order of the parameters sql_run
  // binds.
  const char* texts[] = {
      "SELECT * FROM people",
      "SELECT name, age FROM people WHERE age > 28 ORDER BY age DESC LIMIT 2 OFFSET 0",
      "SELECT city, COUNT(*) AS n, AVG(age) FROM people GROUP BY city HAVING COUNT(*) > 0",
      "SELECT name FROM people WHERE name LIKE 'A%' OR bio LIKE '%fox%'",
      "SELECT DISTINCT city FROM people WHERE city IN ('Oslo', 'Bergen') AND age BETWEEN 1 AND 99",
      "SELECT name FROM people WHERE nested.x[2].y IS NULL",
      "SELECT CASE WHEN age > 30 THEN 'old' ELSE 'young' END AS k FROM people",
      "SELECT name, age * 2 + 1 AS a FROM people WHERE NOT (age < 0) ORDER BY a",
      "SELECT name FROM people UNION SELECT name FROM places",
      "SELECT name FROM people WHERE SEARCH(bio, 'fox')",
      "SELECT name, SEARCH_SCORE(bio, 'fox') AS s FROM people ORDER BY s DESC",
      "SELECT bio, BM25(bio, 'red') AS s FROM people WHERE BM25(bio, 'red') > 0",
      "SELECT name FROM places WHERE ST_DWITHIN(geometry, 59.9, 10.7, 5000)",
      "SELECT name FROM places WHERE ST_CONTAINS(geometry, 59.5, 10.5)",
      "SELECT name FROM people ORDER BY VECTOR_DISTANCE(emb, [1, 0, 0], 'cosine') LIMIT 2",
      "SELECT a.name, b.name FROM MATCH (a:people)-[:knows]->(b:people)",
      "SELECT a.name FROM MATCH (a:people)-[e:knows]->(b) WHERE e.since > 2000",
      "SELECT b.name FROM MATCH (a:people)-[:knows*1..3]->(b) WHERE a.name = 'Ann'",
      "SELECT p FROM MATCH p = SHORTEST_PATH((a:people)-[:knows*]->(b:people)) WHERE a.name = 'Ann'",
      "SELECT a.name, COUNT(b) FROM MATCH (a)-[:knows]->(b) GROUP BY a.name",
      "SELECT x.name FROM people x, places y WHERE x.city = y.name",
      "SELECT name FROM people WHERE _key = 'ann'",
      "SELECT UPPER(name), LENGTH(bio), COALESCE(age, 0), ABS(-1.5) FROM people",
      "SELECT name FROM people WHERE age = ? AND name = ?",
      "INSERT INTO people (_key, name, age) VALUES ('dan', 'Dan', 40)",
      "INSERT INTO people VALUES ('{\"name\":\"Eve\"}')",
      "UPDATE people SET age = age + 1 WHERE name = 'Ann'",
      "DELETE FROM people WHERE age > 90",
      "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL DEFAULT 'x', n REAL GENERATED ALWAYS AS (id * 2))",
      "CREATE INDEX ix ON people (age)",
      "CREATE INDEX ix ON people USING GIN (bio)",
      "CREATE INDEX ix ON people USING HNSW (emb) WITH (m = 16, ef_construction = 200, metric = 'cosine')",
      "CREATE MATERIALIZED VIEW v AS SELECT name FROM people",
      "ALTER TABLE t ADD COLUMN c TEXT",
      "ALTER TABLE t RENAME COLUMN c TO d",
      "DROP TABLE t",
      "DROP INDEX ix",
      "SHOW TABLES",
      "SHOW INDEXES FROM people",
      "SET WAL_FORMAT = 'json'",
      "SET WAL_SYNC = 'full'",
      "BEGIN",
      "COMMIT",
      "ROLLBACK",
      "COMPACT",
      "INSERT INTO EDGES (_from, _to, _type, w) VALUES ('people/ann', 'people/cid', 'knows', 1)",
      "SELECT ((((((1)))))) AS x FROM people",
  };
  for (const char* t : texts) out.emplace_back(t);
}

// Checks no property beyond running to the end: no result is compared. The return value says
// whether at least one of the two query calls or the parser accepted the text; the outcome of
// explain does not count.
bool sql_run(std::string_view text) {
  const Database& db = sql_db();
  bool ok = session::query(db, text).ok();
  // One integer and one string, equal to the age and name of people/ann, so that the placeholder
  // seed has a row to match.
  std::vector<json::Value> params{json::Value(int64_t{31}), json::Value(std::string("Ann"))};
  // The call stands left of the || so that it runs even when ok is already true. With the operands
  // swapped, an accepted text would skip the run with parameters.
  ok = session::query(db, text, params).ok() || ok;
  (void)session::explain(db, text, false);
  // The parser is also called directly, because the query entry need not accept every kind of
  // statement the parser knows.
  ok = sql::parse_statement(text, params).ok() || ok;
  return ok;
}

// ---- json ----------------------------------------------------------------------

void json_seeds(std::vector<std::string>& out) {
  // In the raw strings the backslash escapes reach the reader unexpanded, so it has to decode them
  // itself. The numbers include the largest unsigned 64-bit value, an integer of thirty digits
  // that fits no 64-bit type, and a negative zero.
  const char* texts[] = {
      R"({"a":1,"b":[true,false,null],"c":{"d":"e\u00e9\n"},"f":-1.5e-300,"g":18446744073709551615})",
      R"([1,2.0,-0,1e308,"\ud83d\ude00",{}])",
      R"("plain")",
      "123456789012345678901234567890",
      R"({"deep":[[[[[[[[[[{"x":[]}]]]]]]]]]]})",
  };
  for (const char* t : texts) out.emplace_back(t);
}

// The quick object scan may settle only what the reader accepts.
void check_quick_scan(std::string_view text, bool read_ok) {
  // The scan works on the same text as the reader but independently of it; read_ok carries the
  // reader's verdict in.
  json::QuickObjectScan scan(text);
  json::QuickMember member;
  json::QuickObjectScan::Step step;
  // The body is empty because next() does the work: each call overwrites member, and the loop ends
  // at the first step that is not a member.
  while ((step = scan.next(member)) == json::QuickObjectScan::Step::Member) {
  }
  // The check goes one way only. A scan that stops with a step other than End has settled nothing,
  // so it may do so even on a text the reader accepts.
  if (step == json::QuickObjectScan::Step::End && !read_ok)
    fuzz_fail("json: the quick scan settled a text the reader refuses");
}

bool json_run(std::string_view text) {
  auto v = json::parse(text);
  // This has to come before the early return, since a refused text is the only kind that can fail
  // the check.
  check_quick_scan(text, v.ok());
  if (!v.ok()) return false;
  // The written text, not the input, is the base of the comparison. The input may hold spaces or
  // escapes that the writer puts differently, so only the first and second writings can be
  // expected to match byte for byte.
  std::string first = json::to_string(*v);
  auto again = json::parse(first);
  if (!again.ok()) fuzz_fail("json: written text does not read back: " + again.error().message);
  std::string second = json::to_string(*again);
  if (second != first) fuzz_fail("json: rewriting changed the text");
  return true;
}

// ---- plan_json -----------------------------------------------------------------

void plan_json_seeds(std::vector<std::string>& out) {
  // Seeds are made by planning the SQL seeds and writing out their steps, so they follow the plan
  // format as it changes.
  const Database& db = sql_db();
  std::vector<std::string> texts;
  sql_seeds(texts);
  for (const std::string& t : texts) {
    auto planned = query::plan_sql_text(db, t);
    // Texts that do not plan are left out without a failure, so there can be fewer plan seeds than
    // SQL texts.
    if (planned.ok()) out.push_back(query::step_list_json(planned->steps));
  }
}

// Offers the same text to three separate readers: the step list, the score expression and the
// plain case. One acceptance is enough for true, and a refusal by one does not keep the others
// from running. Only the step list is written back and reread.
bool plan_json_run(std::string_view text) {
  bool ok = false;
  auto steps = query::parse_step_list(text);
  if (steps.ok()) {
    ok = true;
    std::string written = query::step_list_json(*steps);
    auto again = query::parse_step_list(written);
    if (!again.ok()) fuzz_fail("plan_json: written plan does not read back: " + again.error().message);
    // Plans are compared through their written form, so a difference that step_list_json does not
    // write would not show here.
    if (query::step_list_json(*again) != written) fuzz_fail("plan_json: rewriting changed the plan");
  }
  {
    // The score reader gets a fresh Reader at the start of the text, whatever the step list reader
    // made of it. Unlike read_graph, this block does not call finish() afterwards.
    json::Reader r(text);
    ok = query::deserialize_score_expr(r).ok() || ok;
  }
  ok = query::parse_plain_case(text).ok() || ok;
  return ok;
}

// ---- hnsw_json -----------------------------------------------------------------

void hnsw_json_seeds(std::vector<std::string>& out) {
  HnswGraph g = HnswGraph::with_m(4);
  // A small graph with uneven levels: nodes 7 and 11 have two neighbour lists, node 9 only one.
  // Node 11 lists 9 while 9 does not list 11, so the seed also holds a link in one direction.
  // Every id listed is a node of the graph.
  g.nodes[7] = HnswLevels{{9, 11}, {11}};
  g.nodes[9] = HnswLevels{{7}};
  g.nodes[11] = HnswLevels{{7, 9}, {7}};
  // The entry names node 7 with level 1, the index of the last of its two lists.
  g.entry_point = HnswEntry{7, 1};
  std::string text;
  write_snap_hnsw_graph(hnsw_graph_to_snapshot(g), text);
  out.push_back(text);
  // The buffer is reused, and clearing it keeps the first graph's text out of the second seed.
  // That seed is a graph given no nodes and no entry point here.
  text.clear();
  write_snap_hnsw_graph(hnsw_graph_to_snapshot(HnswGraph::with_m(16)), text);
  out.push_back(text);
}

// Reads a whole text as one graph. finish() comes after the graph has been read and can still turn
// the result into an error. The run function uses this for both the input and the rewritten text,
// so the two are held to the same rules.
Result<SnapHnswGraph> read_graph(std::string_view text) {
  json::Reader r(text);
  QD_ASSIGN_OR_RETURN(SnapHnswGraph graph, read_snap_hnsw_graph(r));
  QD_TRY(r.finish());
  return graph;
}

bool hnsw_json_run(std::string_view text) {
  auto graph = read_graph(text);
  if (!graph.ok()) return false;
  std::string written;
  write_snap_hnsw_graph(*graph, written);
  auto again = read_graph(written);
  if (!again.ok()) fuzz_fail("hnsw_json: written graph does not read back: " + again.error().message);
  // Here the values are compared, not the texts as in json_run, so the graph read from the
  // rewritten text must equal the first one in what operator== covers.
  if (!(*again == *graph)) fuzz_fail("hnsw_json: rewriting changed the graph");
  // The graph the vector index takes from the record, and back: the same
  // graph (the record lists its nodes in id order then).
  const HnswGraph restored = hnsw_graph_from_snapshot(*graph);
  // The comparison starts from restored and not from the input record, whose nodes may stand in
  // another order. One further trip through the record form must then give the same graph.
  if (!same_graph(hnsw_graph_from_snapshot(hnsw_graph_to_snapshot(restored)), restored))
    fuzz_fail("hnsw_json: the record did not carry the graph");
  return true;
}

// ---- geojson -------------------------------------------------------------------

void geojson_seeds(std::vector<std::string>& out) {
  // Beyond plain shapes, the seeds hold a polygon with a second ring inside its first, a part
  // whose longitudes run from 179 to -179, coordinates far outside the range of degrees, and a
  // document with lat and lon but no geometry member.
  const char* texts[] = {
      R"({"geometry":{"type":"Point","coordinates":[10.75,59.91]}})",
      R"({"geometry":{"type":"Polygon","coordinates":[[[10,59],[11,59],[11,60],[10,60],[10,59]],[[10.2,59.2],[10.4,59.2],[10.4,59.4],[10.2,59.2]]]}})",
      R"({"geometry":{"type":"MultiPolygon","coordinates":[[[[0,0],[1,0],[1,1],[0,0]]],[[[179,-89],[-179,-89],[-179,89],[179,-89]]]]}})",
      R"({"geometry":{"type":"LineString","coordinates":[[-180,-90],[180,90],[1e300,-1e300]]}})",
      R"({"geometry":{"type":"MultiPoint","coordinates":[[0,0],[1,1]]}})",
      R"({"geometry":{"type":"GeometryCollection","geometries":[{"type":"Point","coordinates":[1,2]}]}})",
      R"({"lat":59.9,"lon":10.7})",
  };
  for (const char* t : texts) out.emplace_back(t);
}

// Every text that parses as JSON counts as accepted, whether or not it holds a geometry. The
// readers' answers are not checked; they only have to return.
bool geojson_run(std::string_view text) {
  auto v = json::parse(text, 512);
  if (!v.ok()) return false;
  (void)spatial_meta_of_payload(*v);
  (void)geometry_centroid(*v);
  // The rings are kept because they are used again below as the query shape, so that the input
  // shapes both sides of a test.
  std::vector<Ring> rings = payload_geometry_rings(*v);
  (void)payload_contains_point(*v, 59.5, 10.5);
  // Ring points are written latitude first, while GeoJSON puts longitude first. These are the
  // corners of the places/park polygon in the same order: [11,59] there is {59, 11} here. The last
  // point repeats the first to close the ring.
  Ring square{{59, 10}, {59, 11}, {60, 11}, {60, 10}, {59, 10}};
  (void)payload_within_polygon(*v, square);
  (void)payload_intersects_polygon(*v, square);
  // The guard is needed because front() on an empty vector is undefined. Inside it, the payload is
  // tested against its own first ring, where edges and corners coincide, and then a NaN coordinate
  // is tried, for which every ordered comparison is false.
  if (!rings.empty()) {
    (void)payload_intersects_polygon(*v, rings.front());
    (void)rings_contain_point(rings, std::nan(""), 1e300);
  }
  return true;
}

// Most keywords carry spaces so that they stay separate tokens when set between other text.
// Brackets, quotes and comment marks stand alone, so they can leave a statement unbalanced or cut
// off.
const std::vector<std::string> kSqlWords = {
    "SELECT ", " FROM ", " WHERE ", " MATCH ", " UNION ", " ALL ", " ORDER BY ", " GROUP BY ",
    " HAVING ", " LIMIT ", " OFFSET ", " AND ", " OR ", " NOT ", " IN ", " LIKE ", " IS NULL ",
    " BETWEEN ", " CASE WHEN ", " THEN ", " ELSE ", " END ", " AS ", " DISTINCT ", " WITH ",
    " INSERT INTO ", " VALUES ", " UPDATE ", " SET ", " DELETE ", " CREATE ", " TABLE ", " INDEX ",
    " DROP ", " ALTER ", " SHOW ", " BEGIN", " COMMIT", " ROLLBACK", " EXPLAIN ", " SEARCH(",
    " SEARCH_SCORE(", " BM25(", " ST_DWITHIN(", " ST_CONTAINS(", " VECTOR_DISTANCE(", "SHORTEST_PATH(",
    "(", ")", "[", "]", "{", "}", "-[", "]->", "<-[", "]-", "*1..3", ":", ",", ".", "'", "\"", "`",
    "?", "$1", "=", "<>", "!=", "<=", ">=", "||", "+", "-", "*", "/", "%", "--", "/*", "*/",
    "1e999", "-0.0", "NULL", "TRUE", "'\xff\xfe'", "\xe2\x80\x8b", "_key", "_from", "_to", "_type"};

// Shared by the three JSON-based targets. Several words are broken by design: an escape without
// its digits, half of a surrogate pair, a number that ends at its point, and an exponent beyond
// the range of a double.
const std::vector<std::string> kJsonWords = {"{", "}", "[", "]", ":", ",", "\"", "\\u", "\\ud800",
                                             "null", "true", "false", "-", "e+", "1e400", "0.",
                                             "\"type\":", "\"kind\":", "\"steps\":"};

// The numbers sit at or just past the limits of longitude and latitude or far beyond them, and NaN
// is not valid JSON. The triple brackets match the nesting of polygon coordinates.
const std::vector<std::string> kGeoWords = {
    "\"type\":\"Polygon\"", "\"type\":\"Point\"", "\"type\":\"MultiPolygon\"", "\"coordinates\":",
    "[", "]", ",", "1e300", "-1e300", "NaN", "180", "-180", "90.0000001", "[[[", "]]]"};

}  // namespace

// Each entry gives a name, the seed maker, the run function and the word list, in that order. The
// failure messages above start with the target's name, so a renamed target needs its messages
// changed too.
void add_text_targets(std::vector<Target>& out) {
  out.push_back({"sql", sql_seeds, sql_run, kSqlWords});
  out.push_back({"json", json_seeds, json_run, kJsonWords});
  out.push_back({"plan_json", plan_json_seeds, plan_json_run, kJsonWords});
  out.push_back({"hnsw_json", hnsw_json_seeds, hnsw_json_run, kJsonWords});
  out.push_back({"geojson", geojson_seeds, geojson_run, kGeoWords});
}

}  // namespace quendal::fuzz
