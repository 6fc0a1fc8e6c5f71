// Field filters over the working list: the index path when it applies,
// else a scan of the field values.
#include "query/exec/field_filters.h"

#include <algorithm>

#include "lib/database.h"
#include "storage/payload_fields.h"
#include "query/exec/index_paths.h"
#include "query/exec/payload_scan.h"
#include "query/exec/step_predicate.h"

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

void keep_by_members(const Database& db, std::vector<uint64_t>& ids, std::span<const std::string_view> names,
                     uint64_t limit, const std::function<bool(const json::Object&)>& keep) {
  size_t kept = 0;
  if (ids.size() < kPrefetchThreshold) {
    std::string scratch;
    for (size_t i = 0; i < ids.size() && kept < limit; ++i)
      if (keep(node_field_values(db, ids[i], names, scratch))) ids[kept++] = ids[i];
    ids.resize(kept);
    return;
  }
  // Hot loop of every large scan: payloads come in offset order, a batch
  // at a time so that memory stays bounded, and only the named members
  // are parsed out of each. Kept ids are written behind the read position.
  enum : uint8_t { kNoPayload, kFails, kPasses };
  std::vector<uint8_t> outcome;
  const json::Object no_members;
  for (size_t start = 0; start < ids.size() && kept < limit; start += kPrefetchBatch) {
    std::span<const uint64_t> batch(ids.data() + start, std::min(ids.size(), start + kPrefetchBatch) - start);
    outcome.assign(batch.size(), kNoPayload);
    visit_payloads(db, batch, [&](size_t i, std::string_view bytes) {
      outcome[i] = keep(payload_field_values(db, bytes, names)) ? kPasses : kFails;
    });
    // An id without a readable payload has no members; its test is taken
    // once per batch rather than per id.
    const bool absent_passes = keep(no_members);
    for (size_t i = 0; i < batch.size() && kept < limit; ++i) {
      bool pass = outcome[i] == kPasses || (outcome[i] == kNoPayload && absent_passes);
      if (pass) ids[kept++] = batch[i];
    }
  }
  ids.resize(kept);
}

void keep_by_field_value(const Database& db, std::vector<uint64_t>& ids, std::string_view field,
                         bool evaluate_functions, uint64_t limit,
                         const std::function<bool(const json::Value*)>& keep) {
  if (is_plain_field_name(field)) {
    keep_by_members(db, ids, std::span<const std::string_view>(&field, 1), limit, [&](const json::Object& members) {
      auto it = members.find(field);
      return keep(it == members.end() ? nullptr : &it->second);
    });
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
  // The conditions of the steps that follow on plain fields that no index
  // serves are tested in the same pass, so each payload is read once for
  // the whole run of them; they are then passed over. Filters only narrow,
  // so testing them together keeps what testing them in turn keeps.
  std::vector<const Step*> conditions{&step};
  std::vector<std::string_view> names{field};
  for (size_t j = pos + 1; j < p.steps.size(); ++j) {
    if (p.is_consumed(j)) continue;
    const Step& next = p.steps[j];
    if (next.index() < step_index<Step::WhereEq> || next.index() > step_index<Step::ArrayContains>) break;
    const std::string& f = field_name(next);
    if (!is_plain_field_name(f) || (p.members_only && p.scope && p.db.find_field_index(*p.scope, f))) break;
    conditions.push_back(&next);
    if (std::find(names.begin(), names.end(), f) == names.end()) names.push_back(f);
    p.consume(j);
  }
  keep_by_members(p.db, p.list, names, UINT64_MAX, [&](const json::Object& members) {
    for (const Step* c : conditions) {
      auto it = members.find(field_name(*c));
      if (!test_value_condition(*c, it == members.end() ? nullptr : &it->second)) return false;
    }
    return true;
  });
}

void filter_by_predicate(Pipeline& p, const Step& step) {
  if (const auto* n = std::get_if<Step::WhereIsNull>(&step.kind)) {
    // One field value per node, as the predicate finds it, read by the
    // scan's faster paths.
    keep_by_field_value(p.db, p.list, n->field, true, UINT64_MAX,
                        [&](const json::Value* v) { return (v == nullptr || v->is_null()) != n->negated; });
    return;
  }
  std::erase_if(p.list, [&](uint64_t id) { return !eval_step_predicate(p.db, id, step); });
}

}  // namespace quendal::query
