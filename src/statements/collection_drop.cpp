// Emptying a collection. DROP TABLE removes the collection's in-memory
// nodes, its schema, its ordered indexes and its search index, and writes
// nothing to the log: the statement's one DropTable entry stands for the
// whole drop, and replaying it repeats the drop. Clearing (REFRESH of a
// view) removes the nodes only, each as a logged removal, and keeps the
// schema and the declarations.
//
// Both take the slugs from the collection's member list and the node
// records, so they cost time in proportion to the collection, not to the
// database.
#include <string>
#include <vector>

#include "common/hash.h"
#include "lib/database.h"
#include "schema/schema_map.h"
#include "storage/index/btree_indexes.h"

namespace quendal {
namespace {

// The slugs of the collection's in-memory members, in member order.
std::vector<std::string> member_slugs(const Database& db, uint64_t collection_hash) {
  std::vector<std::string> slugs;
  if (auto members = db.find_member_list(collection_hash)) {
    slugs.reserve(members->size());
    for (NodeId id : *members)
      if (NodeRef node = db.resolve_node(id)) slugs.emplace_back(db.slug_of(node));
  }
  return slugs;
}

}  // namespace

std::optional<std::vector<NodeId>> Database::find_member_list(uint64_t collection_hash) const {
  return collection_members(collection_hash);
}

bool Database::table_exists(std::string_view name) const {
  if (schemas.find(name) != nullptr) return true;
  auto members = find_member_list(seahash(name));
  return members && !members->empty();
}

uint64_t Database::drop_table(std::string_view name) {
  const uint64_t hash = seahash(name);
  absorb_field_index_images(hash);
  std::vector<std::string> slugs = member_slugs(*this, hash);
  const bool was_deferring = defer_upkeep;
  defer_upkeep = true;
  for (const std::string& slug : slugs) remove(slug);
  drop_search_index(name, {});
  std::erase(pending_search, std::string(name));
  std::vector<std::string> fields;
  for (const FieldOrderedIndex& entry : btree_indexes.of_collection(hash)) fields.push_back(entry.field);
  for (const std::string& field : fields) btree_indexes.erase(hash, field);
  schemas.erase(name);
  if (!was_deferring) flush_deferred_index_work();
  return slugs.size();
}

Status Database::clear_collection(std::string_view name) {
  for (const std::string& slug : member_slugs(*this, seahash(name))) {
    // A paged handle takes a compacted member's edges over before the
    // removal is logged, so that a take-over that fails logs nothing.
    QD_TRY(ready_for_remove(seahash(slug)));
    QD_TRY(wal_append(WalRemove{slug}));
    remove(slug);
    after_write();
  }
  return {};
}

}  // namespace quendal
