// Field filters over the working list: the index path when it applies,
// else a scan of the field values.
#include "query/exec/field_filters.h"

#include <algorithm>
#include <cassert>

#include "common/number_order.h"
#include "storage/store_view.h"
#include "storage/payload_store.h"
#include "storage/json_surgery.h"
#include "storage/payload_fields.h"
#include "query/exec/cancel_hook.h"
#include "query/exec/index_paths.h"
#include "query/exec/payload_scan.h"
#include "query/exec/step_predicate.h"
#include "query/exec/like_filter.h"
#include "query/exec/score_eval.h"
#include "query/exec/text_filters.h"
#include "bm25/bm25_index.h"
#include "search/search_lookup.h"
#include "search/search_score.h"
#include "text_index/gin_index.h"
#include "text_index/gist_index.h"

namespace quendal::query {
namespace {

// Below this many ids each payload is read on its own; from it on they are
// fetched in offset order and the member is taken from the bytes.
constexpr size_t kPrefetchThreshold = 64;
// Ids whose payloads are fetched together.
constexpr size_t kPrefetchBatch = 4096;

const std::string& field_name(const Step& step) {
  return *std::visit(
      [](const auto& s) -> const std::string* {
        if constexpr (requires { s.field; }) return &s.field;
        else return nullptr;
      },
      step.kind);
}

}  // namespace

namespace {

// The named members of one payload, parsed into values that are reused
// from one payload to the next, so a scan allocates nothing per row for
// numbers, literals and short strings.
class MemberReader {
 public:
  explicit MemberReader(std::span<const std::string_view> names)
      : names_(names), extents_(names.size()), values_(names.size()), found_(names.size()) {}

  // The members of `payload` (the empty text: a node without one);
  // `distinct_names` is the node's NodeData::distinct_names.
  MemberValues read(std::string_view payload, bool distinct_names) {
    if (payload.empty() || !json_member_extents(payload, names_, extents_, distinct_names)) {
      std::fill(found_.begin(), found_.end(), nullptr);
      return found_;
    }
    for (size_t i = 0; i < names_.size(); ++i)
      found_[i] = !extents_[i].empty() && json_member_value(extents_[i], values_[i]) ? &values_[i] : nullptr;
    return found_;
  }

 private:
  std::span<const std::string_view> names_;
  std::vector<std::string_view> extents_;
  std::vector<json::Value> values_;
  std::vector<const json::Value*> found_;
};

// The raw bytes of the named members of one payload, unparsed, for tests
// that read the bytes themselves.
class ExtentReader {
 public:
  explicit ExtentReader(std::span<const std::string_view> names) : names_(names), extents_(names.size()) {}

  // As MemberReader::read, the extents in place of the values (empty:
  // absent).
  std::span<const std::string_view> read(std::string_view payload, bool distinct_names) {
    if (payload.empty() || !json_member_extents(payload, names_, extents_, distinct_names))
      std::fill(extents_.begin(), extents_.end(), std::string_view());
    return extents_;
  }

 private:
  std::span<const std::string_view> names_;
  std::vector<std::string_view> extents_;
};

// A range condition on a number (WhereGt, WhereGte, WhereLt, WhereLte,
// WhereBetween) tested on a member's bytes: a plain integer is read
// directly, any other form as the JSON reader reads it, with what
// test_value_condition answers for the value (numbers by exact value).
struct NumberTest {
  size_t slot = 0;  // the member's position among the names read
  const json::Value* low = nullptr;  // the step's bounds; the step outlives the test
  const json::Value* high = nullptr;
  bool low_or_equal = false, high_or_equal = false;
  // The bounds as doubles, and whether each bound is that double exactly
  // (a float, or an integer of magnitude at most 2^53): then a value that
  // is also exactly a double compares as one, the fast path of the scan.
  double low_f = 0, high_f = 0;
  bool bounds_exact = true;

  // The test of `step`; none when it is no range condition.
  static std::optional<NumberTest> of(const Step& step, size_t slot) {
    NumberTest t;
    t.slot = slot;
    if (const auto* s = std::get_if<Step::WhereGt>(&step.kind)) t.low = &s->value;
    else if (const auto* s = std::get_if<Step::WhereGte>(&step.kind)) t.low = &s->value, t.low_or_equal = true;
    else if (const auto* s = std::get_if<Step::WhereLt>(&step.kind)) t.high = &s->value;
    else if (const auto* s = std::get_if<Step::WhereLte>(&step.kind)) t.high = &s->value, t.high_or_equal = true;
    else if (const auto* s = std::get_if<Step::WhereBetween>(&step.kind))
      t.low = &s->low, t.high = &s->high, t.low_or_equal = t.high_or_equal = true;
    else return std::nullopt;
    for (const json::Value* b : {t.low, t.high})
      if (b != nullptr && !is_exact_double(*b)) t.bounds_exact = false;
    if (t.low) t.low_f = t.low->as_f64().value_or(0.0);
    if (t.high) t.high_f = t.high->as_f64().value_or(0.0);
    return t;
  }

  bool passes(std::string_view bytes, json::Value& scratch) const {
    if (bytes.empty()) return false;
    int64_t i = 0;
    if (plain_integer(bytes, i)) {
      if (bounds_exact && i >= -kExactBelow && i <= kExactBelow) return within(static_cast<double>(i));
      return within(json::Value(static_cast<long long>(i)));
    }
    if (!json_member_value(bytes, scratch) || !scratch.is_number()) return false;
    if (bounds_exact && scratch.is_float()) return within(*scratch.as_f64());
    return within(scratch);
  }

  // Every integer of magnitude up to 2^53 is exactly a double.
  static constexpr int64_t kExactBelow = int64_t{1} << 53;

  static bool is_exact_double(const json::Value& v) {
    if (v.is_float()) return true;
    if (std::optional<int64_t> i = v.as_i64()) return *i >= -kExactBelow && *i <= kExactBelow;
    return false;
  }

  // Requires: the value and both bounds are exactly doubles.
  bool within(double f) const {
    if (low && !(low_or_equal ? f >= low_f : f > low_f)) return false;
    if (high && !(high_or_equal ? f <= high_f : f < high_f)) return false;
    return true;
  }

  bool within(const json::Value& v) const {
    using json::NumberOrder;
    if (low) {
      NumberOrder o = json::compare_numbers_exact(v, *low);
      if (!(o == NumberOrder::Greater || (low_or_equal && o == NumberOrder::Equal))) return false;
    }
    if (high) {
      NumberOrder o = json::compare_numbers_exact(v, *high);
      if (!(o == NumberOrder::Less || (high_or_equal && o == NumberOrder::Equal))) return false;
    }
    return true;
  }

  // The value of an integer in the form the member reader reads directly
  // (at most 18 digits, no leading zero, not "-0").
  static bool plain_integer(std::string_view bytes, int64_t& out) {
    const bool negative = bytes.front() == '-';
    std::string_view digits = bytes.substr(negative ? 1 : 0);
    if (digits.empty() || digits.size() > 18 || (digits.size() > 1 && digits.front() == '0')) return false;
    if (negative && digits == "0") return false;
    int64_t v = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    out = negative ? -v : v;
    return true;
  }
};

// Keeps, in order, the ids whose members as `reader` reads them pass
// `keep`, stopping once `limit` ids are kept (keep_by_members).
template <typename Reader, typename Keep>
void keep_by_reader(const StoreView& db, std::vector<uint64_t>& ids, Reader& reader, uint64_t limit, Keep&& keep) {
  size_t kept = 0;
  if (ids.size() < kPrefetchThreshold) {
    std::string scratch;
    for (size_t i = 0; i < ids.size() && kept < limit; ++i) {
      NodeRef node = db.resolve_node(ids[i]);
      std::optional<std::string_view> text;
      if (node) text = db.payloads().read_json_view(node->payload_offset, node->payload_len, scratch);
      if (keep(text ? reader.read(*text, node->distinct_names) : reader.read({}, false))) ids[kept++] = ids[i];
    }
    ids.resize(kept);
    return;
  }
  // Hot loop of every large scan: payloads come in offset order, a batch
  // at a time so that memory stays bounded, and only the named members
  // are parsed out of each. Kept ids are written behind the read position.
  // Under a small limit the batches start at the limit and double, so that
  // a query that stops early reads few payloads (each one a fetch, for a
  // remote store).
  enum : uint8_t { kNoPayload, kFails, kPasses };
  std::vector<uint8_t> outcome;
  // A whole collection with no limit is read in one pass, its payloads
  // found without looking up each id.
  if (limit >= ids.size()) {
    if (std::optional<std::vector<MemberSpot>> spots = whole_collection_spots(db, ids)) {
      outcome.assign(ids.size(), kNoPayload);
      visit_spot_payloads(db, *spots, [&](size_t i, std::string_view bytes, bool distinct) {
        outcome[i] = keep(reader.read(bytes, distinct)) ? kPasses : kFails;
      });
      const bool absent_passes = keep(reader.read({}, false));
      for (size_t i = 0; i < ids.size(); ++i)
        if (outcome[i] == kPasses || (outcome[i] == kNoPayload && absent_passes)) ids[kept++] = ids[i];
      ids.resize(kept);
      return;
    }
  }
  size_t batch_size = limit < kPrefetchBatch ? std::max<size_t>(static_cast<size_t>(limit), 1) : kPrefetchBatch;
  for (size_t start = 0; start < ids.size() && kept < limit;
       start += batch_size, batch_size = std::min(batch_size * 2, kPrefetchBatch)) {
    std::span<const uint64_t> batch(ids.data() + start, std::min(ids.size(), start + batch_size) - start);
    outcome.assign(batch.size(), kNoPayload);
    visit_marked_payloads(db, batch, [&](size_t i, std::string_view bytes, bool distinct) {
      outcome[i] = keep(reader.read(bytes, distinct)) ? kPasses : kFails;
    });
    // An id without a readable payload has no members; its test is taken
    // once per batch rather than per id.
    const bool absent_passes = keep(reader.read({}, false));
    for (size_t i = 0; i < batch.size() && kept < limit; ++i) {
      bool pass = outcome[i] == kPasses || (outcome[i] == kNoPayload && absent_passes);
      if (pass) ids[kept++] = batch[i];
    }
  }
  ids.resize(kept);
}

}  // namespace

void keep_by_members(const StoreView& db, std::vector<uint64_t>& ids, std::span<const std::string_view> names,
                     uint64_t limit, const std::function<bool(MemberValues)>& keep) {
  MemberReader reader(names);
  keep_by_reader(db, ids, reader, limit, keep);
}

void keep_by_member_bytes(const StoreView& db, std::vector<uint64_t>& ids, std::string_view name,
                          uint64_t limit, const std::function<bool(std::string_view)>& keep) {
  ExtentReader reader(std::span<const std::string_view>(&name, 1));
  keep_by_reader(db, ids, reader, limit,
                 [&](std::span<const std::string_view> extents) { return keep(extents[0]); });
}

void keep_by_field_value(const StoreView& db, std::vector<uint64_t>& ids, std::string_view field,
                         bool evaluate_functions, uint64_t limit,
                         const std::function<bool(const json::Value*)>& keep) {
  if (is_plain_field_name(field)) {
    keep_by_members(db, ids, std::span<const std::string_view>(&field, 1), limit,
                    [&](MemberValues values) { return keep(values[0]); });
    return;
  }
  size_t kept = 0;
  for (size_t i = 0; i < ids.size() && kept < limit; ++i) {
    std::optional<json::Value> payload = node_payload(db, ids[i]);
    std::optional<json::Value> v;
    if (payload) v = field_value(field, *payload, evaluate_functions);
    if (keep(v ? &*v : nullptr)) ids[kept++] = ids[i];
  }
  ids.resize(kept);
}

namespace {

// Asks the cancel hook once every kTestsPerPoll tests, a node of a
// predicate with many branches counting each of them, so that the hook is
// asked every few thousand nodes of a plain filter and at every node of
// an OR of thousands. Once it refuses, the pipeline stops with its error,
// and every later node fails at once.
class CancelPoll {
 public:
  // `tests`: the tests made of each node.
  CancelPoll(Pipeline& p, size_t tests) : p_(p), tests_(std::max<size_t>(tests, 1)) {}
  // False once the run is to stop.
  bool go() {
    if (due_ > tests_) {
      due_ -= tests_;
    } else {
      due_ = kTestsPerPoll;
      if (p_.stop.ok()) p_.stop = poll_query_cancel();
    }
    return p_.stop.ok();
  }

 private:
  static constexpr size_t kTestsPerPoll = 4096;
  Pipeline& p_;
  size_t tests_;
  size_t due_ = kTestsPerPoll;
};

// Adds to `run` the steps after `pos` that its pass can test too: value
// conditions on plain fields that no index serves, and IS NULL, NOT and
// OR steps on plain fields; they are then passed over. Filters only
// narrow, so testing them together keeps what testing them in turn keeps,
// and each payload is read once for the whole run.
void extend_run(Pipeline& p, size_t pos, MemberPredicate& run) {
  for (size_t j = pos + 1; j < p.steps.size(); ++j) {
    if (p.is_consumed(j)) continue;
    const Step& next = p.steps[j];
    const size_t k = next.index();
    const bool value = k >= step_index<Step::WhereEq> && k <= step_index<Step::ArrayContains>;
    const bool predicate =
        k == step_index<Step::WhereIsNull> || k == step_index<Step::WhereNot> || k == step_index<Step::WhereOr>;
    if (!value && !predicate) break;
    if (value && p.members_only && p.scope && p.db.find_field_index(*p.scope, field_name(next))) break;
    if (!run.add(next)) break;
    p.consume(j);
  }
}

// Keeps, in order, the ids that pass every step of `run`.
void keep_passing(Pipeline& p, const MemberPredicate& run) {
  CancelPoll poll(p, run.tests());
  // Range conditions on numbers alone, the common scan, are tested on the
  // members' bytes.
  std::vector<NumberTest> numbers;
  for (const Step* s : run.steps()) {
    if (!is_value_condition(*s)) break;
    if (std::optional<NumberTest> t = NumberTest::of(*s, run.slot_of(field_name(*s)))) numbers.push_back(*t);
  }
  if (numbers.size() == run.steps().size()) {
    ExtentReader reader(run.names());
    json::Value scratch;
    keep_by_reader(p.db, p.list, reader, UINT64_MAX, [&](std::span<const std::string_view> extents) {
      if (!poll.go()) return false;
      for (const NumberTest& t : numbers)
        if (!t.passes(extents[t.slot], scratch)) return false;
      return true;
    });
    return;
  }
  keep_by_members(p.db, p.list, run.names(), UINT64_MAX,
                  [&](MemberValues values) { return poll.go() && run.passes(values); });
}

}  // namespace

void filter_by_value(Pipeline& p, size_t pos) {
  const Step& step = p.steps[pos];
  if (p.list.empty()) return;
  if (std::optional<IdSet> candidates = index_filter_candidates(p, step)) {
    std::erase_if(p.list, [&](uint64_t id) { return !candidates->contains(id); });
    return;
  }
  const std::string& field = field_name(step);
  if (!is_plain_field_name(field)) {
    keep_by_field_value(p.db, p.list, field, true, UINT64_MAX,
                        [&](const json::Value* v) { return test_value_condition(step, v); });
    return;
  }
  MemberPredicate run;
  const bool added = run.add(step);
  // Requires: a value condition on a plain field, which a run takes.
  assert(added);
  (void)added;
  extend_run(p, pos, run);
  keep_passing(p, run);
}

void filter_by_predicate(Pipeline& p, size_t pos) {
  const Step& step = p.steps[pos];
  if (p.list.empty()) return;
  MemberPredicate run;
  if (run.add(step)) {
    extend_run(p, pos, run);
    keep_passing(p, run);
    return;
  }
  // A test that needs more than plain members: each node's payload is
  // read and parsed once for the whole step.
  TextConditions text(p.db, p.scope);
  CancelPoll poll(p, predicate_tests(step));
  std::erase_if(p.list, [&](uint64_t id) { return !poll.go() || !eval_step_predicate(p.db, id, step, &text); });
}

// ---- Text filters (text_filters.h) and the index candidates of LIKE
// (like_filter.h): they read the text indexes through the store view, as the
// other filters of this file read its field indexes.

namespace {

// The signature path considers at most this many candidates; with more,
// the step scans instead.
constexpr size_t kMaxSignatureCandidates = 10000;

// The nodes whose signature holds every bit of the pattern's, ascending.
std::optional<std::vector<uint64_t>> signature_candidates(const GistIndex& gist,
                                                          std::string_view pattern) {
  TrigramSignature want = pattern_signature(pattern);
  if (want[0] == 0 && want[1] == 0) return std::nullopt;
  std::vector<uint64_t> out;
  for (const auto& [id, sig] : gist.signatures) {
    if (!signature_covers(sig, want)) continue;
    if (out.size() == kMaxSignatureCandidates) return std::nullopt;
    out.push_back(id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::optional<std::vector<uint64_t>> like_index_candidates(const StoreView& db, const Step::Like& step) {
  if (!is_plain_field_name(step.field)) return std::nullopt;
  if (const GinIndex* gin = db.gin_index(step.field)) return gin->like_candidates(step.pattern);
  if (const GistIndex* gist = db.gist_index(step.field)) return signature_candidates(*gist, step.pattern);
  return std::nullopt;
}


TextConditions::TextConditions(const StoreView& db, std::optional<uint64_t> scope) : db_(db) {
  if (scope)
    if (auto name = db.collection_name(*scope)) scope_name_ = std::string(*name);
}

const std::unordered_set<uint64_t>& TextConditions::search_set(const Step::SearchFilter& step,
                                                               std::string_view collection) {
  auto key = std::make_pair(static_cast<const void*>(&step), std::string(collection));
  auto it = search_.find(key);
  if (it != search_.end()) return it->second;
  std::unordered_set<uint64_t> set;
  if (const SearchIndex* index = db_.search_index(collection)) {
    for (uint64_t id : search_candidates(*index, step.query, step.typo)) set.insert(id);
  }
  return search_.emplace(std::move(key), std::move(set)).first->second;
}

bool TextConditions::accepts(const Step::SearchFilter& step, uint64_t id) {
  // With a scope every node is judged by it: the set is probed before the
  // node is resolved, so a node outside it costs one probe.
  if (scope_name_) {
    if (last_step_ != &step || last_set_ == nullptr) {
      last_set_ = &search_set(step, *scope_name_);
      last_step_ = &step;
    }
    return last_set_->count(id) != 0 && db_.resolve_node(id) != nullptr;
  }
  NodeRef node = db_.resolve_node(id);
  if (node == nullptr) return false;
  if (last_step_ != &step || last_set_ == nullptr || last_collection_ != node->collection) {
    last_set_ = &search_set(step, db_.collection_of(*node));
    last_step_ = &step;
    last_collection_ = node->collection;
  }
  return last_set_->count(id) != 0;
}

bool TextConditions::accepts(const Step::Bm25Filter& step, uint64_t id) {
  auto it = bm25_.find(&step);
  if (it == bm25_.end()) {
    std::unordered_set<uint64_t> passing;
    if (const Bm25Index* index = db_.bm25_index(step.field)) {
      for (const auto& [node, score] : index->score_unsorted(step.query))
        if (score > step.min_score) passing.insert(node);
    }
    it = bm25_.emplace(&step, std::move(passing)).first;
  }
  return it->second.count(id) != 0;
}

void filter_by_search(Pipeline& p, const Step::SearchFilter& step) {
  if (!p.list_set) p.list = p.db.all_node_ids();
  TextConditions conditions(p.db, p.scope);
  std::erase_if(p.list, [&](uint64_t id) { return !conditions.accepts(step, id); });
}

void filter_by_bm25(Pipeline& p, const Step::Bm25Filter& step) {
  if (!p.list_set) p.list = p.db.all_node_ids();
  TextConditions conditions(p.db, p.scope);
  std::erase_if(p.list, [&](uint64_t id) { return !conditions.accepts(step, id); });
}

std::optional<TextSource> text_source_candidates(const StoreView& db, uint64_t collection_hash,
                                                 const Step& step) {
  TextSource out;
  std::vector<uint64_t> candidates;
  if (const auto* like = std::get_if<Step::Like>(&step.kind)) {
    auto ids = like_index_candidates(db, *like);
    if (!ids) return std::nullopt;
    candidates = std::move(*ids);
  } else if (const auto* search = std::get_if<Step::SearchFilter>(&step.kind)) {
    auto name = db.collection_name(collection_hash);
    if (!name) return std::nullopt;
    if (const SearchIndex* index = db.search_index(*name))
      candidates = search_candidates(*index, search->query, search->typo);
    out.exact = true;
  } else {
    return std::nullopt;
  }
  for (uint64_t id : candidates) {
    NodeRef node = db.resolve_node(id);
    if (node != nullptr && db.collection_hash_of(*node) == collection_hash) out.ids.push_back(id);
  }
  return out;
}

Bm25ScoreMaps bm25_score_maps(const StoreView& db, const Bm25TermSet& terms) {
  Bm25ScoreMaps maps;
  for (const Bm25TermKey& term : terms) {
    const Bm25Index* index = db.bm25_index(term.field);
    if (index == nullptr) continue;
    Bm25Ranked ranked = index->score_unsorted(term.query);
    std::unordered_map<uint64_t, double> scores(ranked.begin(), ranked.end());
    maps.emplace(term, std::move(scores));
  }
  return maps;
}

Bm25ScoreMaps bm25_score_maps_of(const StoreView& db, std::span<const ScoreExpr* const> exprs) {
  Bm25TermSet terms;
  for (const ScoreExpr* e : exprs) collect_bm25_terms(*e, terms);
  if (terms.empty()) return {};
  return bm25_score_maps(db, terms);
}

double search_score_of(const StoreView& db, std::string_view query, uint64_t node) {
  auto record = db.search_record_of(node);
  if (!record) return 0.0;
  return search_score_record(*record->first, query, record->second);
}

}  // namespace quendal::query
