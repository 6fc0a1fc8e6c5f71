// The statements a paged handle runs over its overlay (see
// overlay_statements.h), and the Database's overlay rules they share with
// the binding's vector writes.
#include "persist/overlay_statements.h"

#include <variant>

#include "common/hash.h"
#include "lib/database.h"
#include "lib/overlay_queries.h"
#include "lib/view_map.h"
#include "persist/deferred_topology.h"
#include "query/plan/plan_json.h"
#include "schema/schema_json.h"
#include "schema/schema_map.h"
#include "sql/query_entry.h"
#include "vector/hnsw_graph.h"

namespace quendal {

bool Database::overlay_takes_writes_into(std::string_view collection) const {
  if (!deferred_) return true;
  if (!overlay_keeps_indexes()) return false;
  // The field indexes file the files' members under their filed slots
  // wherever every node index fits one (field_index_images.cpp).
  return filed_slots_fit() || !has_field_index(seahash(collection));
}

Status Database::ready_for_vector(std::string_view field) {
  if (!deferred_) return {};
  // A vector graph covers every vector of its field, and the vectors are
  // all in memory: once the graphs are up over the overlay, a write keeps
  // them as on a full open. While the log replays (no index mode held
  // yet) the graphs are the snapshot's, as a full open's replay finds
  // them, and the open's index step follows as there.
  if (!declares_vector_index(field) && !hnsw_graphs.contains(field)) return {};
  if (!deferred_->indexes) return {};
  return ready_overlay_indexes(false, true);
}

namespace {

// ALTER TABLE: the column forms rewrite the members' documents through the
// merged member list, as RENAME TABLE rewrites their `_collection` (the
// files' members come into the node map with their new texts, and the
// collection entry keeps its table index, which the files' records
// name); the indexes they keep in step are brought up over the overlay
// first (alter_needs). A collection whose members the overlay cannot
// take (a field index over more files' nodes than a filed slot holds)
// loads.
struct AlterOnOverlay {
  const Database& db;
  std::string_view table;
  bool rewrites() const { return db.overlay_takes_writes_into(table); }
  bool operator()(const schema::alter::AddColumn&) const { return true; }
  bool operator()(const schema::alter::DropColumn&) const { return rewrites(); }
  bool operator()(const schema::alter::RenameColumn&) const { return rewrites(); }
  // Only the schema and an ordered index built over the merged members.
  bool operator()(const schema::alter::AlterColumnType&) const { return true; }
  bool operator()(const schema::alter::RenameTable&) const { return rewrites(); }
};

bool alter_on_overlay(const Database& db, std::string_view table, const schema::AlterTableOp& op) {
  return std::visit(AlterOnOverlay{db, table}, op.kind);
}

OverlayNeeds either(OverlayNeeds a, OverlayNeeds b) {
  return {.text = a.text || b.text, .vectors = a.vectors || b.vectors, .spatial = a.spatial || b.spatial};
}

// The indexes ALTER TABLE keeps in step over the table's members: those
// its declarations name.
OverlayNeeds alter_needs(const Database& db, std::string_view table) {
  const schema::TableSchema* schema = db.view().schemas().find(table);
  if (schema == nullptr) return {};
  const schema::IndexHint& h = schema->indexes;
  return {.text = !h.fulltext.empty() || !h.bm25.empty() || !h.search.empty(),
          .vectors = !h.vector.empty(),
          .spatial = !h.spatial.empty()};
}

// A view's query as the view statements run it: a SHOW text, or one that
// does not parse, reads the merged lookups only.
OverlayNeeds query_text_needs(std::string_view text) {
  sql::ParseResult<sql::SelectQuery> parsed = sql::parse_query(text, {});
  return parsed.ok() ? overlay_needs(*parsed) : OverlayNeeds{};
}

// One named arm per statement kind: true when it runs over the overlay.
struct StatementOnOverlay {
  const Database& db;
  using S = sql::Statement;
  // Node writes go through put; their plans read the merged lookups.
  bool operator()(const sql::stmt::InsertOne&) const { return true; }
  bool operator()(const sql::stmt::InsertMany&) const { return true; }
  // Their plans' indexes are brought up over the overlay first.
  bool operator()(const sql::stmt::Delete&) const { return true; }
  bool operator()(const sql::stmt::Update&) const { return true; }
  // Edge writes take their pair over first.
  bool operator()(const sql::stmt::InsertEdge&) const { return true; }
  bool operator()(const sql::stmt::DeleteEdge&) const { return true; }
  bool operator()(const sql::stmt::UpdateEdge&) const { return true; }
  bool operator()(const sql::stmt::MatchInsert&) const { return true; }
  // A schema alone changes no node or index.
  bool operator()(const sql::stmt::CreateTable&) const { return true; }
  // Index builds visit the merged members (the field indexes file the
  // files' ones under their filed slots) once the indexes of their kind
  // are up over the overlay; a drop changes the declarations and the
  // in-memory indexes only.
  bool operator()(const sql::stmt::CreateIndex&) const { return true; }
  bool operator()(const sql::stmt::DropIndex&) const { return true; }
  bool operator()(const sql::stmt::Reindex&) const { return true; }
  // A view runs its query over the merged lookups and writes its rows
  // through put and remove (a refresh empties the collection first).
  bool operator()(const sql::stmt::CreateMaterializedView&) const { return true; }
  bool operator()(const sql::stmt::RefreshMaterializedView&) const { return true; }
  // DROP TABLE removes the merged members one by one.
  bool operator()(const sql::stmt::DropTable& s) const { return db.overlay_takes_writes_into(s.name); }
  bool operator()(const sql::stmt::AlterTable& s) const { return alter_on_overlay(db, s.table, s.op); }
  // Each queued statement was decided as it was queued.
  bool operator()(const sql::stmt::Begin&) const { return true; }
  bool operator()(const sql::stmt::Commit&) const { return true; }
  bool operator()(const sql::stmt::Rollback&) const { return true; }
  // A compaction decides for itself (Database::compact).
  bool operator()(const sql::stmt::Compact&) const { return true; }
  bool operator()(const sql::stmt::SetWalFormat&) const { return true; }
  bool operator()(const sql::stmt::SetWalMode&) const { return true; }
  bool operator()(const sql::stmt::SetWalSync&) const { return true; }
};

// The indexes an index statement of `kind` reads or replaces: those the
// open brings up over the overlay at their first reader are brought up
// before the statement changes them, as a full open had them.
OverlayNeeds index_kind_needs(sql::IndexKind kind) {
  switch (kind) {
    case sql::IndexKind::Btree:
    case sql::IndexKind::Hash:
      return {};
    case sql::IndexKind::Gin:
    case sql::IndexKind::Gist:
    case sql::IndexKind::Bm25:
    case sql::IndexKind::Search:
      return {.text = true};
    case sql::IndexKind::Spatial:
      return {.spatial = true};
    case sql::IndexKind::Hnsw:
      return {.vectors = true};
  }
  return {};
}

// One named arm per statement kind: the indexes to bring up over the
// overlay before it runs.
struct StatementNeeds {
  const Database& db;
  OverlayNeeds operator()(const sql::stmt::InsertOne&) const { return {}; }
  OverlayNeeds operator()(const sql::stmt::InsertMany&) const { return {}; }
  OverlayNeeds operator()(const sql::stmt::Delete& s) const { return overlay_needs(s.steps); }
  OverlayNeeds operator()(const sql::stmt::Update& s) const { return overlay_needs(s.steps); }
  OverlayNeeds operator()(const sql::stmt::InsertEdge&) const { return {}; }
  OverlayNeeds operator()(const sql::stmt::DeleteEdge&) const { return {}; }
  OverlayNeeds operator()(const sql::stmt::UpdateEdge&) const { return {}; }
  OverlayNeeds operator()(const sql::stmt::MatchInsert& s) const { return overlay_needs(s.steps); }
  OverlayNeeds operator()(const sql::stmt::CreateTable&) const { return {}; }
  OverlayNeeds operator()(const sql::stmt::CreateIndex& s) const { return index_kind_needs(s.kind); }
  OverlayNeeds operator()(const sql::stmt::DropIndex& s) const { return index_kind_needs(s.kind); }
  OverlayNeeds operator()(const sql::stmt::Reindex& s) const { return index_kind_needs(s.kind); }
  // The view's query, and with autoindex the bm25, spatial and hnsw
  // indexes it may build.
  OverlayNeeds operator()(const sql::stmt::CreateMaterializedView& s) const {
    const OverlayNeeds builds{.text = s.autoindex, .vectors = s.autoindex, .spatial = s.autoindex};
    return either(query_text_needs(s.query), builds);
  }
  OverlayNeeds operator()(const sql::stmt::RefreshMaterializedView& s) const {
    const MaterializedView* view = find_materialized_view(db.materialized_views(), s.name);
    return view ? query_text_needs(view->query) : OverlayNeeds{};
  }
  OverlayNeeds operator()(const sql::stmt::DropTable&) const { return {}; }
  OverlayNeeds operator()(const sql::stmt::AlterTable& s) const { return alter_needs(db, s.table); }
  OverlayNeeds operator()(const sql::stmt::Begin&) const { return {}; }
  OverlayNeeds operator()(const sql::stmt::Commit&) const { return {}; }
  OverlayNeeds operator()(const sql::stmt::Rollback&) const { return {}; }
  OverlayNeeds operator()(const sql::stmt::Compact&) const { return {}; }
  OverlayNeeds operator()(const sql::stmt::SetWalFormat&) const { return {}; }
  OverlayNeeds operator()(const sql::stmt::SetWalMode&) const { return {}; }
  OverlayNeeds operator()(const sql::stmt::SetWalSync&) const { return {}; }
};

}  // namespace

Status ready_for_statement(Database& db, const sql::Statement& statement) {
  if (!db.deferred_topology()) return {};
  if (!std::visit(StatementOnOverlay{db}, statement.kind)) return db.load_deferred_topology();
  const OverlayNeeds needs = std::visit(StatementNeeds{db}, statement.kind);
  return db.ready_overlay_indexes(needs_text(needs, db.view().schemas()), needs.vectors, needs.spatial);
}

bool overlay_applies_entry(const Database& db, const OwnedWalEntry& entry) {
  if (const auto* update = std::get_if<BasicWalUpdate<WalOwned>>(&entry)) {
    // A plan that does not read back is skipped by the replay anyway.
    Result<std::vector<query::Step>> steps = query::parse_step_list(update->steps_json);
    return !steps.ok() || overlay_answers(*steps);
  }
  if (const auto* drop = std::get_if<BasicWalDropTable<WalOwned>>(&entry))
    return db.overlay_takes_writes_into(drop->collection);
  if (const auto* alter = std::get_if<BasicWalAlterTable<WalOwned>>(&entry)) {
    Result<schema::AlterTableOp> op = schema::deserialize_alter_table_op(alter->op_json);
    return !op.ok() || alter_on_overlay(db, alter->collection, *op);
  }
  // The replay builds the ordered indexes over the merged members and
  // leaves the others to the open's index step, which runs over the
  // overlay; a drop changes declarations and in-memory indexes only.
  return std::holds_alternative<BasicWalCreateIndex<WalOwned>>(entry) ||
         std::holds_alternative<BasicWalDropIndex<WalOwned>>(entry) ||
         std::holds_alternative<BasicWalCreateTable<WalOwned>>(entry);
}

}  // namespace quendal
