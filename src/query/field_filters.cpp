// Field filters over the working list: the index path when it applies,
// else a scan of the field values.
#include "query/field_filters.h"

#include <algorithm>

#include "lib/database.h"
#include "lib/payload_fields.h"
#include "query/index_paths.h"
#include "query/payload_scan.h"
#include "query/step_predicate.h"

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

void keep_by_field_value(const Database& db, std::vector<uint64_t>& ids, std::string_view field,
                         bool evaluate_functions, uint64_t limit,
                         const std::function<bool(const json::Value*)>& keep) {
  size_t kept = 0;
  auto offer = [&](uint64_t id, const std::optional<json::Value>& v) {
    if (keep(v ? &*v : nullptr)) ids[kept++] = id;
  };
  if (!is_plain_field_name(field)) {
    for (size_t i = 0; i < ids.size() && kept < limit; ++i) {
      std::optional<json::Value> payload = node_payload(db, ids[i]);
      offer(ids[i], payload ? field_value(field, *payload, evaluate_functions) : std::nullopt);
    }
  } else if (ids.size() < kPrefetchThreshold) {
    std::string scratch;
    std::string_view names[] = {field};
    for (size_t i = 0; i < ids.size() && kept < limit; ++i) {
      json::Object members = node_field_values(db, ids[i], names, scratch);
      auto it = members.find(field);
      offer(ids[i], it == members.end() ? std::nullopt : std::optional<json::Value>(std::move(it->second)));
    }
  } else {
    // Hot loop of every large scan: payloads come in offset order, a batch
    // at a time so that memory stays bounded, and only the one member is
    // parsed out of each. Kept ids are written behind the read position.
    std::vector<uint8_t> pass;
    for (size_t start = 0; start < ids.size() && kept < limit; start += kPrefetchBatch) {
      size_t end = std::min(ids.size(), start + kPrefetchBatch);
      pass.assign(end - start, 0);
      std::span<const uint64_t> batch(ids.data() + start, end - start);
      std::vector<uint8_t> seen(end - start, 0);
      visit_payloads(db, batch, [&](size_t i, std::string_view bytes) {
        std::optional<json::Value> v = payload_field_value(db, bytes, field);
        pass[i] = keep(v ? &*v : nullptr);
        seen[i] = 1;
      });
      for (size_t i = 0; i < batch.size() && kept < limit; ++i) {
        // An id without a readable payload has no value.
        bool ok = seen[i] ? pass[i] : keep(nullptr);
        if (ok) ids[kept++] = ids[start + i];
      }
    }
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
