// Database::update_where, the splice path of UPDATE, also run by the
// replay of a logical Update entry with its logged time.
//
// Each matched node's stored text is edited in place: every assigned
// member and `_updated_unix` are spliced in (a name is found by its
// decoded form and written with JSON escapes), so no whole payload is
// parsed. Each value is rendered once for all nodes; the new texts go to
// the payload store in one batch. A node whose text cannot be walked keeps
// its members and is still counted.
//
// Order: match, type check, build the new texts, log, write the payloads,
// point the node records at them. The log comes before any write, so a
// failure there changes nothing. In logical mode one Update entry stands
// for the statement, but only when the plan replays to the same nodes:
// its JSON must read back to the same plan and it must hold no text,
// vector or spatial step (those indexes do not exist yet when the log is
// replayed). Otherwise each node's new text is logged as a Put.
//
// Each rewritten node's spatial summary and grid cells follow its new
// text, as after a put of it.
//
// On a paged handle the plan runs over the merged lookups, and a node
// only the files hold comes into the node map with its new text, as a
// put would bring it (persist/overlay_statements.h).
#include <algorithm>

#include "common/hash.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "lib/database.h"
#include "lib/text_indexes.h"
#include "query/exec/pipeline.h"
#include "query/plan/plan_json.h"
#include "schema/schema_map.h"
#include "statements/row_prepare.h"
#include "storage/index/btree_indexes.h"
#include "storage/index/field_index_files.h"
#include "storage/json_surgery.h"
#include "storage/payload_store.h"

namespace quendal {

namespace {

struct Hit {
  NodeId id;
  std::string slug;
  std::string text;
};

// Whether a step kind can be replayed before the text, vector and spatial
// indexes exist and still select the same nodes. Score expressions are
// passed over whole (their leaves may be text, vector or spatial scores).
bool replays_alone(const query::Step& step) {
  using K = query::StepKind;
  switch (static_cast<K>(step.index())) {
    case K::StDWithin: case K::StContainsPoint: case K::StWithin: case K::StContains:
    case K::StIntersects: case K::StDistance: case K::StLength: case K::StPerimeter:
    case K::StArea: case K::VectorNear: case K::SearchFilter: case K::Bm25Filter:
    case K::ScoreProject: case K::SortByVector: case K::SortByExpr:
      return false;
    case K::One: case K::Many: case K::Collection: case K::All: case K::Forward:
    case K::Backward: case K::Hops: case K::HopsTyped: case K::Leaves: case K::Roots:
    case K::WhereEq: case K::WhereNeq: case K::WhereGt: case K::WhereLt: case K::WhereGte:
    case K::WhereLte: case K::WhereBetween: case K::WhereIn: case K::ArrayContains: case K::Like:
    case K::WhereIsNull: case K::WhereNot: case K::WhereOr: case K::Intersect: case K::Union:
    case K::Subtract: case K::GroupBy: case K::Having: case K::Distinct: case K::Sort:
    case K::Skip: case K::Take: case K::Select:
      return true;
  }
  return false;
}

// The steps nested in a step, queued for the walk.
void push_nested(const query::Step& step, std::vector<const query::Step*>& pending) {
  auto push_list = [&](const std::vector<query::Step>& list) {
    for (const query::Step& s : list) pending.push_back(&s);
  };
  if (const auto* n = std::get_if<query::Step::WhereNot>(&step.kind)) pending.push_back(&*n->inner);
  else if (const auto* o = std::get_if<query::Step::WhereOr>(&step.kind))
    for (const auto& branch : o->branches) push_list(branch);
  else if (const auto* h = std::get_if<query::Step::Having>(&step.kind)) push_list(h->conditions);
  else if (const auto* i = std::get_if<query::Step::Intersect>(&step.kind)) push_list(i->steps);
  else if (const auto* u = std::get_if<query::Step::Union>(&step.kind)) push_list(u->steps);
  else if (const auto* d = std::get_if<query::Step::Subtract>(&step.kind)) push_list(d->steps);
}

bool plan_replays_alike(std::span<const query::Step> steps) {
  std::vector<const query::Step*> pending;
  for (const query::Step& s : steps) pending.push_back(&s);
  while (!pending.empty()) {
    const query::Step* s = pending.back();
    pending.pop_back();
    if (!replays_alone(*s)) return false;
    push_nested(*s, pending);
  }
  return true;
}

std::string updates_json(std::span<const std::pair<std::string, json::Value>> sets) {
  std::string out = "[";
  for (size_t i = 0; i < sets.size(); ++i) {
    if (i) out += ',';
    out += '[';
    json::write_string(sets[i].first, out);
    out += ',';
    out += json::to_string(sets[i].second);
    out += ']';
  }
  out += ']';
  return out;
}

// The logical entry's two texts, when they read back to the same plan and
// assignments; none otherwise.
std::optional<std::pair<std::string, std::string>> logical_texts(
    std::span<const query::Step> steps, std::span<const std::pair<std::string, json::Value>> sets) {
  if (!plan_replays_alike(steps)) return std::nullopt;
  std::vector<query::Step> plan(steps.begin(), steps.end());
  std::string steps_text = query::step_list_json(plan);
  Result<std::vector<query::Step>> back = query::parse_step_list(steps_text);
  if (!back.ok() || query::step_list_json(*back) != steps_text) return std::nullopt;
  std::string sets_text = updates_json(sets);
  Result<json::Value> sets_back = json::parse(sets_text);
  if (!sets_back.ok() || !sets_back->is_array() || sets_back->as_array().size() != sets.size())
    return std::nullopt;
  for (size_t i = 0; i < sets.size(); ++i) {
    const json::Value& pair = sets_back->as_array()[i];
    if (!pair.is_array() || pair.as_array().size() != 2 || pair.as_array()[1] != sets[i].second)
      return std::nullopt;
  }
  return std::make_pair(std::move(steps_text), std::move(sets_text));
}

}  // namespace

Result<uint64_t> Database::update_where(std::span<const query::Step> steps,
                                        std::span<const std::pair<std::string, json::Value>> sets,
                                        int64_t now_ms) {
  check_writable();
  QD_ASSIGN_OR_RETURN(std::vector<uint64_t> ids, query::run_steps(*this, steps));
  std::vector<Hit> hits;
  hits.reserve(ids.size());
  for (uint64_t id : ids) {
    NodeRef node = resolve_node(id);
    std::optional<PayloadLocation> at = payload_location(id);
    if (!node || !at) continue;
    std::optional<std::string> text = payloads.read_json_text(at->offset, at->length);
    if (text) hits.push_back(Hit{id, std::string(slug_of(node)), std::move(*text)});
  }
  if (hits.empty()) return uint64_t{0};

  std::string collection(collection_of(*resolve_node(hits.front().id)));
  if (const schema::TableSchema* schema = schemas.find(collection)) {
    sql::Assignments assigned(sets.begin(), sets.end());
    if (auto typed = executor::check_field_type(schema->fields, assigned); !typed.ok())
      return sql::to_error(typed.error());
  }

  // The new texts, each value rendered once. The splices of one text go
  // in one walk: one per distinct name (the last value of a name wins, at
  // the place of its first assignment, as splicing one by one would leave
  // it), then `_updated_unix`. A text that walk cannot take is spliced one
  // member at a time, keeping each member it cannot set.
  const std::string now_text = std::to_string(now_ms);
  std::vector<std::string> values;
  std::vector<FieldSplice> splices;
  for (const auto& assignment : sets) {
    // A named reference, not a structured binding: clang before 16 cannot
    // capture a binding in the lambda.
    const std::string& field = assignment.first;
    std::string text = json::to_string(assignment.second);
    auto same = std::find_if(splices.begin(), splices.end(), [&](const FieldSplice& f) { return f.name == field; });
    if (same != splices.end()) {
      values[same - splices.begin()] = std::move(text);
      continue;
    }
    splices.push_back(FieldSplice{field, {}});
    values.push_back(std::move(text));
  }
  auto stamp = std::find_if(splices.begin(), splices.end(), [](const FieldSplice& f) { return f.name == "_updated_unix"; });
  if (stamp == splices.end()) {
    splices.push_back(FieldSplice{"_updated_unix", {}});
    values.push_back(now_text);
  } else {
    values[stamp - splices.begin()] = now_text;
  }
  for (size_t i = 0; i < splices.size(); ++i) splices[i].value = values[i];
  std::vector<std::string> texts;
  texts.reserve(hits.size());
  for (const Hit& hit : hits) {
    if (std::optional<std::string> spliced = json_splice_fields(hit.text, splices)) {
      texts.push_back(std::move(*spliced));
      continue;
    }
    std::string text = hit.text;
    for (const FieldSplice& f : splices)
      if (auto one = json_splice_field(text, f.name, f.value)) text = std::move(*one);
    texts.push_back(std::move(text));
  }

  // A paged handle loads its files when its overlay cannot take a hit's
  // rewrite; the hits stay valid across the load.
  for (size_t i = 0; deferred_ && i < hits.size(); ++i) {
    const Hit& hit = hits[i];
    NodeRef node = resolve_node(hit.id);
    std::string_view c = node ? collection_of(*node) : std::string_view();
    QD_TRY(ready_for_put(hit.id, c.empty() ? std::nullopt : std::optional<std::string_view>(c)));
  }

  // The log, before any payload or record changes.
  if (wal_writer_) {
    std::optional<std::pair<std::string, std::string>> logical;
    if (wal_mode == WalMode::Logical) logical = logical_texts(steps, sets);
    if (logical) {
      QD_TRY(wal_append(WalUpdate{logical->first, logical->second, now_ms}));
    } else {
      std::vector<WalEntry> entries;
      entries.reserve(hits.size());
      for (size_t i = 0; i < hits.size(); ++i) entries.push_back(WalPut{hits[i].slug, texts[i]});
      QD_TRY(append_wal_batch(entries));
      if (!bulk && !no_sync) sync_wal();
    }
  }

  // Only the keys of assigned fields move, in the indexes of each node's
  // own collection.
  std::vector<std::string> assigned;
  if (btree_indexes.size() > 0 || !field_index_files.empty())
    for (const auto& [field, value] : sets)
      if (std::find(assigned.begin(), assigned.end(), field) == assigned.end()) assigned.push_back(field);

  // A node's geometry changes only when an assigned value is an object (a
  // geometry may be one) or when the node has a summary (an assigned
  // member may have held its geometry); then its summary and grid cells
  // follow the new text, as after a put of it.
  const bool may_locate = std::any_of(sets.begin(), sets.end(), [](const auto& s) { return s.second.is_object(); });

  std::vector<std::string_view> views(texts.begin(), texts.end());
  std::vector<PayloadLocation> at = payloads.append_batch(views);
  const bool text_upkeep_due = text_ && !text_->empty();
  for (size_t i = 0; i < hits.size(); ++i) {
    NodeData* node = nodes.find(hits[i].id);
    // A node only a paged handle's files hold comes into the overlay with
    // its new text (no index or text index exists for it there).
    if (!node) {
      if (files_hold(hits[i].id)) (void)adopt_filed_node(hits[i].slug, at[i]);
      continue;
    }
    nodes.place(*node, hits[i].slug, at[i], texts[i], payloads.memory());
    if (!assigned.empty()) refile_member(*node, assigned, hits[i].text, texts[i]);
    if (may_locate || spatial_meta(node->id)) update_spatial_of_text(node->id, texts[i]);
    if (text_upkeep_due) {
      std::string_view c = collection_of(*node);
      text_upkeep(node->id, c, hits[i].text, c, texts[i]);
    }
  }
  return static_cast<uint64_t>(hits.size());
}

}  // namespace quendal
