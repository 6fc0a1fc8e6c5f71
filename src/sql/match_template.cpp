// The MATCH template of a prepared query; see match_template.h.
#include "sql/match_template.h"

#include <cassert>
#include <string>
#include <utility>
#include <variant>

#include "sql/match_clauses.h"
#include "sql/parser.h"
#include "sql/select_parser.h"

namespace quendal::sql {

namespace {

// A query with more parameters than this keeps no template.
constexpr uint64_t kMaxTemplateParams = 64;

// The marker bound to $n while the template is parsed: a string no one
// writes (a literal equal to it only makes the template be refused).
json::Value marker(uint64_t n) { return json::Value("\x1f$" + std::to_string(n) + "\x1f" "quendal-param"); }

// The $n whose marker `v` is; 0 for any other value.
uint64_t marker_param(const json::Value& v, std::span<const json::Value> markers) {
  if (!v.is_string()) return 0;
  for (size_t i = 0; i < markers.size(); ++i)
    if (markers[i].as_string() == v.as_string()) return i + 1;
  return 0;
}

uint64_t highest_param(std::span<const Token> tokens) {
  uint64_t highest = 0;
  for (const Token& t : tokens)
    if (t.is(TokenKind::Param) && t.param > highest) highest = t.param;
  return highest;
}

}  // namespace

std::optional<MatchTemplate> MatchTemplate::make(std::span<const Token> tokens) {
  const uint64_t highest = highest_param(tokens);
  if (highest > kMaxTemplateParams) return std::nullopt;
  std::vector<json::Value> markers;
  markers.reserve(highest);
  for (uint64_t n = 1; n <= highest; ++n) markers.push_back(marker(n));
  std::vector<ParamUse> uses;
  ParseResult<SelectQuery> parsed = parse_select(tokens, markers, uses);
  if (!parsed.ok()) return std::nullopt;
  auto* match = std::get_if<query::MatchQuery>(&*parsed);
  if (match == nullptr || match->with_stages) return std::nullopt;

  MatchTemplate t;
  // reads[n] counts the reads of $n; every one must be found once below.
  std::vector<int64_t> reads(highest + 1, 0);
  for (const ParamUse& use : uses) {
    if (use.site != ParamSite::MatchValue) return std::nullopt;
    ++reads[use.n];
    if (use.n > t.needed_) t.needed_ = use.n;
  }
  for (size_t i = 0; i < match->where_preds.size(); ++i) {
    auto* lit = std::get_if<query::MatchValue::Lit>(&match->where_preds[i].value.kind);
    uint64_t n = lit ? marker_param(lit->value, markers) : 0;
    if (n == 0) continue;
    --reads[n];
    t.slots_.push_back(Slot{i, n});
  }
  if (match->start_key) {
    json::Value key(match->start_key->key);
    t.key_param_ = marker_param(key, markers);
    if (t.key_param_ != 0) --reads[t.key_param_];
  }
  for (int64_t left : reads)
    if (left != 0) return std::nullopt;
  t.query_ = std::move(*match);
  return t;
}

bool MatchTemplate::fits(std::span<const json::Value> params) const {
  if (params.size() < needed_) return false;
  for (const Slot& slot : slots_)
    if (!params[slot.n - 1].is_string()) return false;
  return key_param_ == 0 || params[key_param_ - 1].is_string();
}

std::optional<query::MatchQuery> MatchTemplate::bind(std::span<const json::Value> params) const {
  if (!fits(params)) return std::nullopt;
  query::MatchQuery q = query_;
  bind_into(params, q);
  return q;
}

void MatchTemplate::bind_into(std::span<const json::Value> params, query::MatchQuery& q) const {
  assert(fits(params));
  for (const Slot& slot : slots_)
    std::get<query::MatchValue::Lit>(q.where_preds[slot.pred].value.kind).value = params[slot.n - 1];
  if (key_param_ != 0) {
    // make found the marker in start_key, which only a labelled start has.
    assert(q.start_key);
    q.start_key->key = params[key_param_ - 1].as_string();
    q.start_value = labelled_key_hash(q.start_key->label, q.start_key->key);
  }
}

}  // namespace quendal::sql
