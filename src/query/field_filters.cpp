// Field filters over the working list: the index path when it applies,
// else a scan of the field values.
#include "query/field_filters.h"

#include "lib/database.h"
#include "query/index_paths.h"
#include "query/step_predicate.h"

namespace quendal::query {
namespace {

// Below this many ids each payload is read on its own; from it on they are
// fetched in offset order and the member is taken from the bytes.
constexpr size_t kPrefetchThreshold = 64;

const std::string& field_name(const Step& step) {
  return *std::visit(
      [](const auto& s) -> const std::string* {
        if constexpr (requires { s.field; }) return &s.field;
        else return nullptr;
      },
      step.kind);
}

}  // namespace

void keep_by_field_value(const Database& db, std::vector<uint64_t>& ids, std::string_view field,
                         bool evaluate_functions, uint64_t limit,
                         const std::function<bool(const json::Value*)>& keep) {
  size_t kept = 0;
  for (size_t i = 0; i < ids.size() && kept < limit; ++i) {
    std::optional<json::Value> payload = node_payload(db, ids[i]);
    std::optional<json::Value> v;
    if (payload) v = field_value(field, *payload, evaluate_functions);
    if (keep(v ? &*v : nullptr)) ids[kept++] = ids[i];
  }
  ids.resize(kept);
}

void filter_by_value(Pipeline& p, const Step& step) {
  if (p.list.empty()) return;
  if (std::optional<IdSet> candidates = index_filter_candidates(p, step)) {
    std::erase_if(p.list, [&](uint64_t id) { return !candidates->contains(id); });
    return;
  }
  keep_by_field_value(p.db, p.list, field_name(step), true, UINT64_MAX,
                      [&](const json::Value* v) { return test_value_condition(step, v); });
}

void filter_by_predicate(Pipeline& p, const Step& step) {
  std::erase_if(p.list, [&](uint64_t id) { return !eval_step_predicate(p.db, id, step); });
}

}  // namespace quendal::query
