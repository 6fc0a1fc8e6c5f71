// The session entry; see session.h.
#include "lib/session.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <variant>

#include "common/hash.h"
#include "lib/checked_read.h"
#include "lib/database.h"
#include "lib/explain_catalog.h"
#include "lib/overlay_queries.h"
#include "lib/show.h"
#include "lib/write_batch.h"
#include "query/graph/graph_runner.h"
#include "query/graph/match_exec.h"
#include "query/graph/multi_source.h"
#include "query/graph/shortest_path.h"
#include "query/plan/explain.h"
#include "sql/lexer.h"
#include "sql/match_template.h"
#include "sql/query_entry.h"
#include "sql/select_parser.h"
#include "sql/token.h"
#include "storage/collections.h"
#include "storage/payload_store.h"

namespace quendal::query {

// The `One` of a `_key` lookup on collection C (see PipelineQuery): kept
// while it is exact, emptied when the node at C/K is not a member of C,
// and replaced by the members that may hold K, filtered on `_key`, when
// some member of C is filed under another slug (by all of C's members
// when their keys were never checked).
void settle_key_lookup(const Database& db, std::string_view collection, std::string_view key,
                       std::vector<Step>& plan) {
  uint64_t hash = seahash(collection);
  uint32_t c = db.view().collections().find(hash);
  if (c != kNoCollection && !db.view().key_lookup_exact(c)) {
    const std::string keys[] = {std::string(key)};
    std::optional<std::vector<NodeId>> candidates = db.view().key_candidates(c, keys);
    if (candidates) plan[0] = Step::Many{std::move(*candidates)};
    else plan[0] = Step::Collection{hash};
    plan.insert(plan.begin() + 1, Step::WhereEq{"_key", json::Value(keys[0])});
    return;
  }
  NodeRef node = db.resolve_node(std::get<Step::One>(plan[0].kind).id);
  if (node == nullptr || c == kNoCollection || node->collection != c) plan[0] = Step::Many{};
}

namespace {

// The steps that only drop rows of the list by their fields, so that a
// narrower source before them keeps the same rows in the same order.
bool is_field_filter(const Step& step) {
  return std::holds_alternative<Step::WhereEq>(step.kind) || std::holds_alternative<Step::WhereNeq>(step.kind) ||
         std::holds_alternative<Step::WhereGt>(step.kind) || std::holds_alternative<Step::WhereLt>(step.kind) ||
         std::holds_alternative<Step::WhereGte>(step.kind) || std::holds_alternative<Step::WhereLte>(step.kind) ||
         std::holds_alternative<Step::WhereBetween>(step.kind) || std::holds_alternative<Step::WhereIn>(step.kind) ||
         std::holds_alternative<Step::WhereIsNull>(step.kind) || std::holds_alternative<Step::Like>(step.kind) ||
         std::holds_alternative<Step::ArrayContains>(step.kind);
}

}  // namespace

void settle_key_list(const Database& db, std::vector<Step>& plan) {
  const auto* source = plan.empty() ? nullptr : std::get_if<Step::Collection>(&plan[0].kind);
  if (source == nullptr) return;
  const uint32_t c = db.view().collections().find(source->collection_hash);
  if (c == kNoCollection) return;
  for (size_t i = 1; i < plan.size() && is_field_filter(plan[i]); ++i) {
    const auto* in = std::get_if<Step::WhereIn>(&plan[i].kind);
    if (in == nullptr || in->field != "_key") continue;
    // A `_key` that is no string is filed otherwise, so only the strings
    // name a slug.
    std::vector<std::string> keys;
    for (const json::Value& v : in->values)
      if (v.is_string()) keys.push_back(v.as_string());
    std::optional<std::vector<NodeId>> candidates = db.view().key_candidates(c, keys);
    if (candidates) plan[0] = Step::Many{std::move(*candidates)};
    return;
  }
}

namespace {

sql::ParseResult<PlannedQuery> planned_rows(const Database& db, Result<HitRecords> rows) {
  if (!rows.ok()) return sql::InvalidValueError{std::move(rows.error().message)};
  PlannedQuery planned;
  planned.db = &db;
  planned.rows = std::move(rows).value();
  return planned;
}

// A MATCH query is answered at once; its rows travel in the plan.
sql::ParseResult<PlannedQuery> plan_match(const Database& db, MatchQuery q) {
  return planned_rows(db, run_match_query(db, std::move(q)));
}

// A step plan is passed on to run; every graph form runs here, and its
// rows travel in the planned query.
struct PlanForm {
  const Database& db;
  sql::ParseResult<PlannedQuery> operator()(sql::PipelineQuery& q) const {
    PlannedQuery planned;
    planned.db = &db;
    planned.steps = std::move(q.plan);
    if (q.key_lookup) settle_key_lookup(db, q.key_lookup->collection, q.key_lookup->key, planned.steps);
    else settle_key_list(db, planned.steps);
    return planned;
  }
  sql::ParseResult<PlannedQuery> operator()(MatchQuery& q) const { return plan_match(db, std::move(q)); }
  sql::ParseResult<PlannedQuery> operator()(sql::MatchUnionQuery& u) const {
    return planned_rows(db, run_match_union(db, std::move(u.arms)));
  }
  sql::ParseResult<PlannedQuery> operator()(ShortestPathQuery& q) const {
    return planned_rows(db, answer_shortest_path(db, q));
  }
  sql::ParseResult<PlannedQuery> operator()(MultiSourceQuery& q) const {
    return planned_rows(db, run_multi_source_query(db, q));
  }
};

}  // namespace

sql::ParseResult<PlannedQuery> plan_query(const Database& db, sql::SelectQuery query) {
  return std::visit(PlanForm{db}, query);
}

sql::ParseResult<PlannedQuery> plan_sql(const Database& db, std::string_view sql,
                                        const std::vector<json::Value>& params) {
  QD_ASSIGN_OR_RETURN(sql::SelectQuery query, sql::parse_query(sql, params));
  return plan_query(db, std::move(query));
}

// The query of a text without parameters. A SHOW text is answered first
// (its error is the text's error) and then parsed as the query it is not,
// which fails: EXPLAIN ANALYZE of SHOW runs the SHOW and has no plan.
sql::ParseResult<sql::SelectQuery> parse_sql_text(const Database& db, std::string_view sql) {
  if (is_show_text(sql)) QD_TRY(run_show(db, sql));
  return sql::parse_query(sql, {});
}

sql::ParseResult<PlannedQuery> plan_sql_text(const Database& db, std::string_view sql) {
  if (is_show_text(sql)) {
    QD_ASSIGN_OR_RETURN(HitRecords rows, run_show(db, sql));
    PlannedQuery planned;
    planned.db = &db;
    planned.rows = std::move(rows);
    return planned;
  }
  QD_ASSIGN_OR_RETURN(sql::SelectQuery query, sql::parse_query(sql, {}));
  return plan_query(db, std::move(query));
}

}  // namespace quendal::query

namespace quendal::session {

// The tokens, and when the query is a MATCH whose parameters only fill
// predicate values, its record parsed once (sql/match_template.h). A run
// binds its values into `spare` in place and runs it without a copy; a run
// that finds `spare` taken (another thread's, or a signal handler's run
// inside one) binds a copy of the record.
struct PreparedStatement::Tokens {
  std::vector<sql::Token> list;
  std::optional<sql::MatchTemplate> match;
  mutable std::atomic<bool> spare_taken{false};
  mutable std::optional<query::MatchQuery> spare;  // the record, or one bound by an earlier run
};

PreparedStatement::PreparedStatement(std::unique_ptr<Tokens> tokens) : tokens_(std::move(tokens)) {}
PreparedStatement::PreparedStatement(PreparedStatement&&) noexcept = default;
PreparedStatement& PreparedStatement::operator=(PreparedStatement&&) noexcept = default;
PreparedStatement::~PreparedStatement() = default;

namespace {

// A read-only handle (a read-only directory open, or a remote one whose
// payloads live in the store) refuses every write before anything changes.
Status refuse_read_only_write(const Database& db) {
  if (db.is_read_only()) return make_error(read_only_refusal(db));
  return {};
}

// The session's callers take rows as text, so the row makers that can
// write them straight from stored bytes do.
Result<Rows> run(sql::ParseResult<query::PlannedQuery> planned) {
  if (!planned.ok()) return sql::to_error(planned.error());
  planned->text_rows = true;
  return query::run_query(std::move(planned).value());
}

}  // namespace

Result<Rows> query(const Database& db, std::string_view sql) {
  return checked_read(db, [&] { return run(query::plan_sql_text(db, sql)); });
}

namespace {

// The texts `query` has run with parameters, kept as prepared statements:
// a text met again is not lexed again and, when it is a MATCH whose
// parameters only fill predicate values, not parsed again. A parse reads
// the text and the values and nothing else (no database, no setting), so
// one kept statement serves every database, and the plan is still made at
// each run. Bounded: texts up to kMaxKeptText bytes, and the whole list is
// dropped when it holds kMaxKeptTexts (a statement in use lives on in its
// run). A text that does not lex is never kept.
class KeptTexts {
 public:
  std::shared_ptr<const PreparedStatement> find_or_add(std::string_view sql) {
    if (sql.size() > kMaxKeptText) return nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (auto it = kept_.find(sql); it != kept_.end()) return it->second;
    }
    Result<PreparedStatement> prepared = prepare(sql);
    if (!prepared.ok()) return nullptr;
    auto statement = std::make_shared<const PreparedStatement>(std::move(prepared).value());
    std::lock_guard<std::mutex> lock(mutex_);
    if (kept_.size() >= kMaxKeptTexts) kept_.clear();
    kept_.emplace(std::string(sql), statement);
    return statement;
  }

 private:
  static constexpr size_t kMaxKeptText = 4096;
  static constexpr size_t kMaxKeptTexts = 256;

  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };

  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const PreparedStatement>, TextHash, std::equal_to<>> kept_;
};

KeptTexts& kept_texts() {
  static KeptTexts texts;
  return texts;
}

}  // namespace

Result<Rows> query(const Database& db, std::string_view sql, const std::vector<json::Value>& params) {
  // A kept text runs as its prepared statement, which parses as the text
  // would; a text that does not lex gives its error below.
  if (std::shared_ptr<const PreparedStatement> statement = kept_texts().find_or_add(sql))
    return query_prepared(db, *statement, params);
  return checked_read(db, [&] { return run(query::plan_sql(db, sql, params)); });
}

Result<Rows> show(const Database& db, std::string_view sql) {
  return checked_read(db, [&]() -> Result<Rows> {
    auto rows = run_show(db, sql);
    if (!rows.ok()) return sql::to_error(rows.error());
    return std::move(rows).value();
  });
}

Result<PreparedStatement> prepare(std::string_view sql) {
  auto tokens = sql::tokenize(sql);
  if (!tokens.ok()) return sql::to_error(tokens.error());
  if (auto nesting = sql::check_bracket_nesting(*tokens); !nesting.ok()) return sql::to_error(nesting.error());
  auto kept = std::make_unique<PreparedStatement::Tokens>();
  kept->list = std::move(*tokens);
  kept->match = sql::MatchTemplate::make(kept->list);
  return PreparedStatement(std::move(kept));
}

namespace {

// The query of a prepared statement with `params`: its template bound
// when they fit it, else its tokens parsed.
sql::ParseResult<sql::SelectQuery> parse_prepared(const PreparedStatement::Tokens& tokens,
                                                  const std::vector<json::Value>& params) {
  if (tokens.match) {
    if (std::optional<query::MatchQuery> bound = tokens.match->bind(params))
      return sql::SelectQuery(std::move(*bound));
  }
  return sql::parse_select(std::span<const sql::Token>(tokens.list), params);
}

// A run whose values fit the statement's MATCH record: bound into the
// spare record when it is free, else into a copy.
Result<Rows> run_bound_match(const Database& db, const PreparedStatement::Tokens& tokens,
                             const std::vector<json::Value>& params) {
  if (tokens.spare_taken.exchange(true, std::memory_order_acquire)) {
    return checked_read(db, [&] { return run(query::plan_match(db, *tokens.match->bind(params))); });
  }
  struct Release {
    std::atomic<bool>& taken;
    ~Release() { taken.store(false, std::memory_order_release); }
  } release{tokens.spare_taken};
  if (!tokens.spare) tokens.spare = tokens.match->record();
  tokens.match->bind_into(params, *tokens.spare);
  return checked_read(
      db, [&] { return run(query::planned_rows(db, query::run_kept_match_query(db, *tokens.spare))); });
}

}  // namespace

Result<Rows> query_prepared(const Database& db, const PreparedStatement& statement,
                            const std::vector<json::Value>& params) {
  const PreparedStatement::Tokens& tokens = *statement.tokens_;
  if (tokens.match && tokens.match->fits(params)) return run_bound_match(db, tokens, params);
  auto parsed = parse_prepared(tokens, params);
  if (!parsed.ok()) return sql::to_error(parsed.error());
  return checked_read(db, [&] { return run(query::plan_query(db, std::move(parsed).value())); });
}

static Result<std::vector<json::Value>> explain_rows(const Database& db, std::string_view sql,
                                                    bool analyze);

namespace {

Status ready_for(Database& db, const sql::ParseResult<sql::SelectQuery>& parsed) {
  if (!parsed.ok()) return {};
  const OverlayNeeds needs = overlay_needs(*parsed);
  return db.ready_overlay_indexes(needs_text(needs, db.view().schemas()), needs.vectors, needs.spatial);
}

}  // namespace

Status ready_for_query(Database& db, std::string_view sql, const std::vector<json::Value>* params) {
  if (!db.deferred_topology()) return {};
  // SHOW reads the merged lookups.
  if (!params && is_show_text(sql)) return {};
  return ready_for(db, sql::parse_query(sql, params ? *params : std::vector<json::Value>{}));
}

Status ready_for_query(Database& db, const PreparedStatement& statement, const std::vector<json::Value>& params) {
  if (!db.deferred_topology()) return {};
  return ready_for(db, parse_prepared(*statement.tokens_, params));
}

Result<std::vector<json::Value>> explain(const Database& db, std::string_view sql, bool analyze) {
  return checked_read(db, [&] { return explain_rows(db, sql, analyze); });
}

static Result<std::vector<json::Value>> explain_rows(const Database& db, std::string_view sql,
                                                    bool analyze) {
  auto start = std::chrono::steady_clock::now();
  auto parsed = analyze ? query::parse_sql_text(db, sql) : sql::parse_query(sql, {});
  if (!parsed.ok()) return sql::to_error(parsed.error());
  DatabaseExplainCatalog catalog(db);
  std::vector<json::Value> rows = sql::explain_form(*parsed, catalog);
  if (!analyze) return rows;
  QD_ASSIGN_OR_RETURN(Rows result, run(query::plan_query(db, std::move(parsed).value())));
  auto elapsed = std::chrono::steady_clock::now() - start;
  double ms = std::chrono::duration<double, std::milli>(elapsed).count();
  rows.push_back(query::explain_analyze_row(result.size(), ms));
  return rows;
}

Result<NodeId> put(Database& db, std::string_view slug, std::string_view text) {
  QD_TRY(refuse_read_only_write(db));
  return db.put(slug, text);
}

Status put_many(Database& db, std::span<const std::pair<std::string_view, std::string_view>> pairs) {
  QD_TRY(refuse_read_only_write(db));
  WriteBatch batch(db, WriteBatch::kDeferIndexUpkeep | WriteBatch::kBatchClock);
  Status status = db.put_sequence(pairs);
  batch.finish();
  return status;
}

Status remove(Database& db, std::string_view slug) {
  QD_TRY(refuse_read_only_write(db));
  db.check_writable();
  QD_TRY(db.ready_for_remove(seahash(slug)));
  QD_TRY(db.wal_append(WalRemove{slug}));
  db.remove(slug);
  db.after_write();
  return {};
}

Result<std::optional<std::string>> get(const Database& db, std::string_view slug) {
  return checked_read(db, [&] { return db.read_payload_text(slug); });
}

bool contains(const Database& db, std::string_view slug) { return db.contains_node(seahash(slug)); }

size_t node_count(const Database& db) { return db.node_count(); }

std::vector<std::string_view> all_slugs(const Database& db) {
  std::vector<std::string_view> out;
  if (db.deferred_topology()) {
    // A slug of the files is a view into their mapping, which lives as
    // long as the handle.
    std::vector<NodeId> ids = db.all_node_ids();
    out.reserve(ids.size());
    for (NodeId id : ids)
      if (NodeRef node = db.resolve_node(id)) out.push_back(db.slug_of(node));
    return out;
  }
  out.reserve(db.view().nodes().size());
  for (const NodeData& node : db.view().nodes().records()) out.push_back(db.slug_of(node));
  return out;
}

void begin_bulk(Database& db) { db.begin_bulk(); }

void end_bulk(Database& db) { db.end_bulk(); }

Status link(Database& db, std::string_view from, std::string_view to, std::string_view type) {
  QD_TRY(refuse_read_only_write(db));
  return db.link(from, to, type);
}

Status link_meta(Database& db, std::string_view from, std::string_view to, std::string_view type,
                 std::string_view meta) {
  QD_TRY(refuse_read_only_write(db));
  return db.link_meta(from, to, type, meta);
}

Status link_many(Database& db, std::span<const std::array<std::string_view, 3>> triples) {
  QD_TRY(refuse_read_only_write(db));
  WriteBatch batch(db, 0);
  Status status = db.link_sequence(triples);
  batch.finish();
  return status;
}

Status unlink(Database& db, std::string_view from, std::string_view to, std::string_view type) {
  QD_TRY(refuse_read_only_write(db));
  return db.unlink(from, to, type);
}

Result<uint64_t> unlink_where(Database& db, std::string_view from, std::string_view to, std::string_view type,
                              std::string_view props) {
  QD_TRY(refuse_read_only_write(db));
  return db.unlink_where(from, to, type, props);
}

Result<uint64_t> update_edge(Database& db, std::string_view from, std::string_view to, std::string_view type,
                             std::string_view props, std::string_view sets) {
  QD_TRY(refuse_read_only_write(db));
  return db.update_edge(from, to, type, props, sets);
}

size_t edge_count(const Database& db) { return db.edge_count(); }

Result<std::vector<std::pair<std::string, double>>> bm25_search(Database& db, std::string_view field,
                                                                std::string_view query, uint64_t top_k) {
  QD_TRY(db.ready_overlay_indexes(true, false));
  return checked_read(db, [&]() -> Result<std::vector<std::pair<std::string, double>>> {
    std::vector<std::pair<std::string, double>> scores;
    for (const auto& [id, score] : db.bm25_search(field, query, top_k)) {
      if (NodeRef node = db.resolve_node(id)) scores.emplace_back(std::string(db.slug_of(node)), score);
    }
    return scores;
  });
}

Status put_vector(Database& db, std::string_view slug, std::string_view field, std::vector<float> data) {
  QD_TRY(refuse_read_only_write(db));
  return db.put_vector(slug, field, std::move(data));
}

std::optional<std::vector<float>> get_vector(const Database& db, std::string_view slug, std::string_view field) {
  return db.get_vector(slug, field);
}

std::vector<MemoryItem> memory_report(const Database& db) { return db.memory_report(); }

Status compact(Database& db) {
  // A remote handle has no directory to write: compact() does nothing.
  if (db.view().payloads().is_remote()) return {};
  if (db.is_read_only()) return make_error(kReadOnlyRefusal);
  return db.compact();
}

void trim_memory(Database& db) { db.trim_memory(); }

void set_hnsw_ef_search(Database& db, std::optional<uint64_t> ef) { db.set_hnsw_ef_search(ef); }

}  // namespace quendal::session
