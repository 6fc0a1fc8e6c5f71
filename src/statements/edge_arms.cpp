// The edge statements: edge INSERT, DELETE and UPDATE, and MATCH ...
// INSERT, which links every node its pattern matches to one target. Each
// edge goes through the core edge write that logs it; the arms that write
// many edges do so inside one bulk section, so the log is synced once.
// An edge DELETE counts its specs, whatever they removed.
#include "common/json_writer.h"
#include "lib/bulk_section.h"
#include "lib/database.h"
#include "query/exec/pipeline.h"
#include "statements/statement_arms.h"

namespace quendal::executor {

namespace {

Status link_one(Database& db, std::string_view from, std::string_view to, std::string_view type,
                const std::optional<std::string>& props) {
  return props ? db.link_meta(from, to, type, *props) : db.link(from, to, type);
}

// The edge SET object: the last value of a repeated name wins, and the
// members are in name order, as in every object.
std::string sets_object(const sql::Assignments& sets) {
  json::Object object;
  for (const auto& [name, value] : sets) object.insert_or_assign(name, value);
  return display_to_string(json::Value(std::move(object)));
}

}  // namespace

Rows run_insert_edge(Database& db, sql::stmt::InsertEdge&& s) {
  BulkSection section(db, false);
  for (const sql::EdgeSpec& e : s.edges) {
    if (Status linked = link_one(db, e.from, e.to, e.edge_type, e.props); !linked.ok()) {
      section.finish();
      return json_error_to_invalid_value(linked.error());
    }
  }
  section.finish();
  return static_cast<uint64_t>(s.edges.size());
}

Rows run_delete_edge(Database& db, sql::stmt::DeleteEdge&& s) {
  BulkSection section(db, false);
  for (const sql::EdgeMatch& e : s.edges) {
    // How many edges a match removed does not count, but a match that
    // could not run (a paged handle's take-over of damaged files, a log
    // that refused its entry) ends the statement with its error.
    Status done;
    if (e.props && !e.props->empty()) {
      std::string props = json_text_or_empty_object(display_to_string(json::Value(*e.props)));
      Result<uint64_t> removed = db.unlink_where(e.from, e.to, e.edge_type, props);
      if (!removed.ok()) done = std::move(removed).error();
    } else {
      done = db.unlink(e.from, e.to, e.edge_type);
    }
    if (!done.ok()) {
      section.finish();
      return json_error_to_invalid_value(done.error());
    }
  }
  section.finish();
  return static_cast<uint64_t>(s.edges.size());
}

Rows run_update_edge(Database& db, sql::stmt::UpdateEdge&& s) {
  std::string props = s.props ? display_to_string(json::Value(std::move(*s.props))) : empty_json_object_text();
  Result<uint64_t> updated = db.update_edge(s.from, s.to, s.edge_type, props, sets_object(s.sets));
  if (!updated.ok()) return json_error_to_invalid_value(updated.error());
  return *updated;
}

Rows run_match_insert(Database& db, sql::stmt::MatchInsert&& s) {
  Result<std::vector<uint64_t>> ids = query::run_steps(db, s.steps);
  if (!ids.ok()) return json_error_to_invalid_value(ids.error());
  std::vector<std::string> sources;
  sources.reserve(ids->size());
  for (uint64_t id : *ids)
    if (NodeRef node = db.resolve_node(id)) sources.emplace_back(db.slug_of(node));
  BulkSection section(db, false);
  for (const std::string& source : sources) {
    if (Status linked = link_one(db, source, s.target, s.edge_type, s.props); !linked.ok()) {
      section.finish();
      return json_error_to_invalid_value(linked.error());
    }
  }
  section.finish();
  return static_cast<uint64_t>(sources.size());
}

}  // namespace quendal::executor
