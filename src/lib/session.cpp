// The session entry; see session.h.
#include "lib/session.h"

#include <chrono>

#include "common/hash.h"
#include "lib/database.h"
#include "lib/database_open.h"
#include "lib/explain_catalog.h"
#include "lib/match_exec.h"
#include "lib/write_batch.h"
#include "query/plan/capability.h"
#include "query/plan/explain.h"
#include "sql/lexer.h"
#include "sql/query_entry.h"
#include "sql/select_parser.h"
#include "sql/token.h"

namespace quendal::query {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Whether the first white-space-separated word is SHOW in any case.
bool first_word_is_show(std::string_view sql) {
  size_t i = 0;
  while (i < sql.size() && is_space(sql[i])) ++i;
  size_t j = i;
  while (j < sql.size() && !is_space(sql[j])) ++j;
  std::string_view word = sql.substr(i, j - i);
  if (word.size() != 4) return false;
  static constexpr char kShow[] = "show";
  for (size_t k = 0; k < 4; ++k) {
    char c = word[k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kShow[k]) return false;
  }
  return true;
}

// The `One` of a `_key` lookup on collection C (see PipelineQuery): kept
// while it is exact, emptied when the node at C/K is not a member of C,
// and replaced by C's members filtered on `_key` when some member of C is
// filed under another slug.
void settle_key_lookup(const Database& db, const sql::PipelineQuery::KeyLookup& lookup, std::vector<Step>& plan) {
  uint64_t hash = seahash(lookup.collection);
  uint32_t c = db.collections.find(hash);
  if (c != kNoCollection && !db.collections.at(c).odd_keys.empty()) {
    plan[0] = Step::Collection{hash};
    plan.insert(plan.begin() + 1, Step::WhereEq{"_key", json::Value(lookup.key)});
    return;
  }
  const NodeData* node = db.resolve_node(std::get<Step::One>(plan[0].kind).id);
  if (node == nullptr || c == kNoCollection || node->collection != c) plan[0] = Step::Many{};
}

}  // namespace

namespace {

sql::ParseError refused(RefusedForm form) { return sql::InvalidValueError{std::string(refusal_text(form))}; }

struct PlanForm {
  const Database& db;
  sql::ParseResult<PlannedQuery> operator()(sql::PipelineQuery& q) const {
    PlannedQuery planned;
    planned.db = &db;
    planned.steps = std::move(q.plan);
    if (q.key_lookup) settle_key_lookup(db, *q.key_lookup, planned.steps);
    return planned;
  }
  // A MATCH query runs here; its rows travel in the planned query.
  sql::ParseResult<PlannedQuery> operator()(MatchQuery& q) const {
    if (std::optional<std::string> refusal = match_refusal(q)) return sql::InvalidValueError{std::move(*refusal)};
    Result<HitRecords> rows = execute_match(db, q);
    if (!rows.ok()) return sql::InvalidValueError{std::move(rows.error().message)};
    PlannedQuery planned;
    planned.db = &db;
    planned.rows = std::move(rows).value();
    return planned;
  }
  sql::ParseResult<PlannedQuery> operator()(sql::MatchUnionQuery&) const { return refused(RefusedForm::MatchUnion); }
  sql::ParseResult<PlannedQuery> operator()(ShortestPathQuery&) const { return refused(RefusedForm::ShortestPath); }
  sql::ParseResult<PlannedQuery> operator()(MultiSourceQuery&) const { return refused(RefusedForm::MultiSource); }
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

sql::ParseResult<sql::SelectQuery> parse_sql_text(std::string_view sql) {
  if (first_word_is_show(sql)) return sql::InvalidValueError{std::string(refusal_text(RefusedForm::Show))};
  return sql::parse_query(sql, {});
}

sql::ParseResult<PlannedQuery> plan_sql_text(const Database& db, std::string_view sql) {
  QD_ASSIGN_OR_RETURN(sql::SelectQuery query, parse_sql_text(sql));
  return plan_query(db, std::move(query));
}

}  // namespace quendal::query

namespace quendal::session {

struct PreparedStatement::Tokens {
  std::vector<sql::Token> list;
};

PreparedStatement::PreparedStatement(std::unique_ptr<Tokens> tokens) : tokens_(std::move(tokens)) {}
PreparedStatement::PreparedStatement(PreparedStatement&&) noexcept = default;
PreparedStatement& PreparedStatement::operator=(PreparedStatement&&) noexcept = default;
PreparedStatement::~PreparedStatement() = default;

namespace {

// A remote database's payloads live in the store: every write is refused
// before anything changes.
Status refuse_remote_write(const Database& db) {
  if (db.payloads.is_remote()) return make_error(kRemoteWriteRefusal);
  return {};
}

// Runs a read, then fails it with the first payload fetch that failed
// while it ran: a fetch failure says nothing about the document, so no row
// may be dropped or answered as absent because of it.
template <typename F>
auto checked_read(const Database& db, F&& read) -> decltype(read()) {
  (void)db.payloads.take_read_failure();
  auto result = read();
  if (Status failed = db.payloads.take_read_failure(); !failed.ok()) return std::move(failed).error();
  return result;
}

Result<Rows> run(sql::ParseResult<query::PlannedQuery> planned) {
  if (!planned.ok()) return sql::to_error(planned.error());
  return query::run_query(std::move(planned).value());
}

}  // namespace

Result<Rows> query(const Database& db, std::string_view sql) {
  return checked_read(db, [&] { return run(query::plan_sql_text(db, sql)); });
}

Result<Rows> query(const Database& db, std::string_view sql, const std::vector<json::Value>& params) {
  return checked_read(db, [&] { return run(query::plan_sql(db, sql, params)); });
}

Result<PreparedStatement> prepare(std::string_view sql) {
  auto tokens = sql::tokenize(sql);
  if (!tokens.ok()) return sql::to_error(tokens.error());
  if (auto nesting = sql::check_bracket_nesting(*tokens); !nesting.ok()) return sql::to_error(nesting.error());
  return PreparedStatement(std::make_unique<PreparedStatement::Tokens>(PreparedStatement::Tokens{std::move(*tokens)}));
}

Result<Rows> query_prepared(const Database& db, const PreparedStatement& statement,
                            const std::vector<json::Value>& params) {
  auto parsed = sql::parse_select(statement.tokens_->list, params);
  if (!parsed.ok()) return sql::to_error(parsed.error());
  return checked_read(db, [&] { return run(query::plan_query(db, std::move(parsed).value())); });
}

static Result<std::vector<json::Value>> explain_rows(const Database& db, std::string_view sql,
                                                    bool analyze);

Result<std::vector<json::Value>> explain(const Database& db, std::string_view sql, bool analyze) {
  return checked_read(db, [&] { return explain_rows(db, sql, analyze); });
}

static Result<std::vector<json::Value>> explain_rows(const Database& db, std::string_view sql,
                                                    bool analyze) {
  auto start = std::chrono::steady_clock::now();
  auto parsed = analyze ? query::parse_sql_text(sql) : sql::parse_query(sql, {});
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
  QD_TRY(refuse_remote_write(db));
  return db.put(slug, text);
}

Result<std::unique_ptr<Database>> open_directory(const std::string& path) {
  return open_database_dir(path, OpenOptions{});
}

Result<std::unique_ptr<Database>> open_s3(const S3OpenArgs& args) { return open_s3_database(args); }

Status put_many(Database& db, std::span<const std::pair<std::string_view, std::string_view>> pairs) {
  QD_TRY(refuse_remote_write(db));
  WriteBatch batch(db, WriteBatch::kDeferIndexUpkeep | WriteBatch::kBatchClock);
  Status status = db.put_sequence(pairs);
  batch.finish();
  return status;
}

Status remove(Database& db, std::string_view slug) {
  QD_TRY(refuse_remote_write(db));
  db.check_writable();
  QD_TRY(db.wal_append(WalRemove{slug}));
  db.remove(slug);
  db.after_write();
  return {};
}

Result<std::optional<std::string>> get(const Database& db, std::string_view slug) {
  return checked_read(db, [&] { return db.read_payload_text(slug); });
}

bool contains(const Database& db, std::string_view slug) { return db.resolve_node(seahash(slug)) != nullptr; }

size_t node_count(const Database& db) { return db.nodes.size(); }

std::vector<std::string_view> all_slugs(const Database& db) {
  std::vector<std::string_view> out;
  out.reserve(db.nodes.size());
  for (const NodeData& node : db.nodes.records()) out.push_back(node.slug());
  return out;
}

void begin_bulk(Database& db) { db.bulk = 1; }

void end_bulk(Database& db) {
  db.bulk = 0;
  db.sync_wal();
  db.after_write();
}

Status link(Database& db, std::string_view from, std::string_view to, std::string_view type) {
  QD_TRY(refuse_remote_write(db));
  return db.link(from, to, type);
}

Status link_meta(Database& db, std::string_view from, std::string_view to, std::string_view type,
                 std::string_view meta) {
  QD_TRY(refuse_remote_write(db));
  return db.link_meta(from, to, type, meta);
}

Status link_many(Database& db, std::span<const std::array<std::string_view, 3>> triples) {
  QD_TRY(refuse_remote_write(db));
  WriteBatch batch(db, 0);
  Status status;
  for (const auto& [from, to, type] : triples) {
    status = db.link(from, to, type);
    if (!status.ok()) break;
  }
  batch.finish();
  return status;
}

Status unlink(Database& db, std::string_view from, std::string_view to, std::string_view type) {
  QD_TRY(refuse_remote_write(db));
  return db.unlink(from, to, type);
}

Result<uint64_t> unlink_where(Database& db, std::string_view from, std::string_view to, std::string_view type,
                              std::string_view props) {
  QD_TRY(refuse_remote_write(db));
  return db.unlink_where(from, to, type, props);
}

Result<uint64_t> update_edge(Database& db, std::string_view from, std::string_view to, std::string_view type,
                             std::string_view props, std::string_view sets) {
  QD_TRY(refuse_remote_write(db));
  return db.update_edge(from, to, type, props, sets);
}

size_t edge_count(const Database& db) { return db.edges.edge_count(); }

Status put_vector(Database& db, std::string_view slug, std::string_view field, std::vector<float> data) {
  QD_TRY(refuse_remote_write(db));
  return db.put_vector(slug, field, std::move(data));
}

std::optional<std::vector<float>> get_vector(const Database& db, std::string_view slug, std::string_view field) {
  return db.get_vector(slug, field);
}

std::vector<MemoryItem> memory_report(const Database& db) { return db.memory_report(); }

void trim_memory(Database& db) { db.trim_memory(); }

void set_hnsw_ef_search(Database& db, std::optional<uint64_t> ef) { db.ef_search = ef; }

}  // namespace quendal::session
