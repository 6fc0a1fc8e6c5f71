// ALTER TABLE on a declared table: the schema edit, the rewrite of the
// stored documents the change concerns, and the indexes kept in step.
//
// Every refusal comes before anything changes. The rewrite reads each
// member's document (bounded reader), changes it, writes it as compact
// JSON text at the end of the payload store and only then points the node
// records at the new texts; no `_updated_unix` is stamped. Ordered indexes
// whose member a rewrite changes are built again from the rewritten
// documents, so an index keeps answering exactly what a scan answers.
#include "statements/alter_table.h"

#include <algorithm>
#include <array>
#include <string>

#include "common/hash.h"
#include "common/json_writer.h"
#include "geo/geojson.h"
#include "lib/database.h"
#include "lib/text_indexes.h"
#include "schema/schema_map.h"
#include "storage/collections.h"
#include "storage/index/btree_indexes.h"
#include "storage/payload_store.h"
#include "storage/slug_key.h"
#include "vector/hnsw_graph.h"

namespace quendal {
namespace {

using schema::AlterTableOp;
using schema::FieldDef;
using schema::TableSchema;

constexpr std::array<std::string_view, 5> kReservedColumns = {"_collection", "_id", "_key", "_created_unix",
                                                              "_updated_unix"};

bool is_reserved(std::string_view name) {
  return std::find(kReservedColumns.begin(), kReservedColumns.end(), name) != kReservedColumns.end();
}

sql::ParseError invalid(std::string text) { return sql::InvalidValueError{std::move(text)}; }

sql::ParseError no_table(std::string_view table) {
  return invalid("table '" + std::string(table) + "' does not exist");
}
sql::ParseError no_column(std::string_view column, std::string_view table) {
  return invalid("column '" + std::string(column) + "' does not exist in '" + std::string(table) + "'");
}
sql::ParseError column_exists(std::string_view column, std::string_view table) {
  return invalid("column '" + std::string(column) + "' already exists in '" + std::string(table) + "'");
}

std::vector<FieldDef>::iterator find_column(TableSchema& schema, std::string_view name) {
  return std::find_if(schema.fields.begin(), schema.fields.end(),
                      [&](const FieldDef& f) { return f.name == name; });
}

// The IndexHint lists ALTER TABLE keeps in step, in their fixed order.
std::array<std::vector<std::string>*, 6> column_lists(schema::IndexHint& hint) {
  return {&hint.range, &hint.hash, &hint.fulltext, &hint.bm25, &hint.spatial, &hint.vector};
}

// The change of one document; false when it leaves the document as it was.
using Change = bool (*)(json::Value& doc, const void* arg);

struct Renamed {
  std::string_view from;
  std::string_view to;
};

bool drop_member(json::Value& doc, const void* arg) {
  return doc.is_object() && doc.as_object().erase(*static_cast<const std::string_view*>(arg)) != 0;
}

bool rename_member(json::Value& doc, const void* arg) {
  const auto& r = *static_cast<const Renamed*>(arg);
  if (!doc.is_object()) return false;
  json::Object& o = doc.as_object();
  auto it = o.find(r.from);
  if (it == o.end()) return false;
  json::Value value = std::move(it->second);
  o.erase(r.from);
  o.insert_or_assign(std::string(r.to), std::move(value));
  return true;
}

bool set_collection(json::Value& doc, const void* arg) {
  if (doc.is_object()) doc.as_object().insert_or_assign("_collection", json::Value(*static_cast<const std::string_view*>(arg)));
  return true;
}

}  // namespace

sql::ParseStatus check_reserved_columns(const AlterTableOp& op) {
  auto refuse = [](std::string_view name) -> sql::ParseStatus {
    return invalid("column '" + std::string(name) + "' is reserved");
  };
  if (const auto* d = std::get_if<schema::alter::DropColumn>(&op.kind)) {
    if (is_reserved(d->name)) return refuse(d->name);
  } else if (const auto* r = std::get_if<schema::alter::RenameColumn>(&op.kind)) {
    if (is_reserved(r->old_name)) return refuse(r->old_name);
    if (is_reserved(r->new_name)) return refuse(r->new_name);
  }
  return {};
}

std::vector<PayloadSpot> alter_table_helper(const std::optional<std::vector<NodeId>>& ids, const NodeMap& nodes) {
  std::vector<PayloadSpot> spots;
  if (!ids) return spots;
  for (NodeId id : *ids) {
    const NodeData* n = nodes.find(id);
    if (n == nullptr) continue;
    if (spots.empty()) spots.reserve(4);
    spots.push_back({id, n->payload_offset, n->payload_len});
  }
  return spots;
}

void Database::after_payload_rewrite(NodeId id, std::string_view old_collection, std::string_view old_text,
                                     std::string_view new_collection, std::string_view new_text,
                                     const json::Value& value) {
  text_upkeep(id, old_collection, old_text, new_collection, new_text);
  update_spatial(id, spatial_meta_of_payload(value));
}

namespace {

struct RewriteResult {
  uint64_t count = 0;
  std::vector<std::pair<NodeId, PayloadLocation>> moved;
};

// Where each member's text lies; on a paged handle over both layers.
std::vector<PayloadSpot> member_spots(const Database& db, std::string_view table) {
  std::optional<std::vector<NodeId>> ids = db.find_member_list(seahash(table));
  if (!db.deferred_topology()) return alter_table_helper(ids, db.view().nodes());
  std::vector<PayloadSpot> spots;
  for (NodeId id : ids.value_or(std::vector<NodeId>{}))
    if (std::optional<PayloadLocation> at = db.payload_location(id)) spots.push_back({id, at->offset, at->length});
  return spots;
}

// Rewrites the documents of the collection's members that `change`
// changes; the node records still point at the old texts afterwards.
RewriteResult rewrite_members(Database& db, PayloadStore& payloads, std::string_view table,
                              std::string_view new_table, Change change, const void* arg) {
  RewriteResult out;
  for (const PayloadSpot& spot : member_spots(db, table)) {
    std::optional<json::Value> doc = payloads.read_value(spot.offset, spot.length);
    if (!doc) continue;
    std::optional<std::string> old_text = payloads.read_json_text(spot.offset, spot.length);
    if (!change(*doc, arg)) continue;
    std::string text = json::to_string(*doc);
    out.moved.emplace_back(spot.id, payloads.append(text));
    db.after_payload_rewrite(spot.id, table, old_text.value_or(""), new_table, text, *doc);
    ++out.count;
  }
  return out;
}

// A member only a paged handle's files hold comes into the node map with
// its new text.
void point_at_new_texts(Database& db, NodeMap& nodes, const RewriteResult& r) {
  for (const auto& [id, at] : r.moved) {
    NodeData* n = nodes.find(id);
    if (n == nullptr) {
      if (NodeRef filed = db.resolve_node(id)) (void)db.adopt_filed_node(std::string(db.slug_of(filed)), at);
      continue;
    }
    // The old text, which the slug may be read from, stays in the store.
    nodes.place(*n, db.slug_of(*n), at, {}, db.view().payloads().memory());
  }
}

}  // namespace

sql::ParseResult<uint64_t> Database::alter_table(std::string_view table, const AlterTableOp& op) {
  QD_TRY(check_reserved_columns(op));
  if (const auto* r = std::get_if<schema::alter::RenameTable>(&op.kind)) {
    if (table_exists(r->new_name)) return invalid("table '" + r->new_name + "' already exists");
  }
  TableSchema* schema = schemas.find_mut(table);
  if (schema == nullptr) return no_table(table);
  const uint64_t hash = seahash(table);
  absorb_field_index_images(hash);
  return std::visit(
      [&](const auto& change) -> sql::ParseResult<uint64_t> {
        using K = std::decay_t<decltype(change)>;
        if constexpr (std::is_same_v<K, schema::alter::AddColumn>) {
          if (find_column(*schema, change.def.name) != schema->fields.end())
            return column_exists(change.def.name, table);
          schema->fields.push_back(change.def);
          return uint64_t{0};
        } else if constexpr (std::is_same_v<K, schema::alter::DropColumn>) {
          auto col = find_column(*schema, change.name);
          if (col == schema->fields.end()) {
            if (change.if_exists) return uint64_t{0};
            return no_column(change.name, table);
          }
          schema->fields.erase(col);
          schema::IndexHint& hint = schema->indexes;
          bool text = schema::string_list_contains(change.name, hint.fulltext);
          bool bm25 = schema::string_list_contains(change.name, hint.bm25);
          bool vector = schema::string_list_contains(change.name, hint.vector);
          for (std::vector<std::string>* list : column_lists(hint)) std::erase(*list, change.name);
          btree_indexes.erase(hash, change.name);
          std::string_view name = change.name;
          RewriteResult r = rewrite_members(*this, payloads, table, table, drop_member, &name);
          point_at_new_texts(*this, nodes, r);
          // The text indexes cover every node; they go once no table
          // declares the field.
          if (text && schemas.declaring(schema::HintList::Fulltext, name).empty()) drop_gin_index(name);
          if (bm25 && schemas.declaring(schema::HintList::Bm25, name).empty()) drop_bm25_index(name);
          if (vector && hnsw_graphs.find(name) != hnsw_graphs.end()) build_hnsw_index(name);
          return r.count;
        } else if constexpr (std::is_same_v<K, schema::alter::RenameColumn>) {
          auto col = find_column(*schema, change.old_name);
          if (col == schema->fields.end()) return no_column(change.old_name, table);
          if (find_column(*schema, change.new_name) != schema->fields.end())
            return column_exists(change.new_name, table);
          col->name = change.new_name;
          for (std::vector<std::string>* list : column_lists(schema->indexes))
            std::replace(list->begin(), list->end(), change.old_name, change.new_name);
          Renamed names{change.old_name, change.new_name};
          RewriteResult r = rewrite_members(*this, payloads, table, table, rename_member, &names);
          point_at_new_texts(*this, nodes, r);
          // Both members changed in the rewritten documents: an index of
          // either name is built again from them.
          bool indexed = btree_indexes.erase(hash, change.old_name);
          indexed = btree_indexes.find(hash, change.new_name) != nullptr || indexed;
          if (indexed) build_btree_index(table, change.new_name);
          return r.count;
        } else if constexpr (std::is_same_v<K, schema::alter::RenameTable>) {
          return rename_table(table, change.new_name);
        } else {
          static_assert(std::is_same_v<K, schema::alter::AlterColumnType>);
          auto col = find_column(*schema, change.name);
          if (col == schema->fields.end()) return no_column(change.name, table);
          col->ty = change.ty;
          if (schema::string_list_contains(change.name, schema->indexes.range)) {
            btree_indexes.erase(hash, change.name);
            build_btree_index(table, change.name);
          }
          return uint64_t{0};
        }
      },
      op.kind);
}

uint64_t Database::rename_table(std::string_view table, std::string_view new_name) {
  const uint64_t old_hash = seahash(table);
  const uint64_t new_hash = seahash(new_name);
  std::optional<TableSchema> moved;
  if (TableSchema* s = schemas.find_mut(table)) moved = std::move(*s);
  schemas.erase(table);
  moved->collection = std::string(new_name);
  schemas.put(std::move(*moved));

  std::vector<std::string> indexed;
  for (const FieldOrderedIndex& entry : btree_indexes.of_collection(old_hash)) indexed.push_back(entry.field);
  for (const std::string& field : indexed) btree_indexes.erase(old_hash, field);

  const uint32_t c = collections.find(old_hash);
  if (c == kNoCollection) {
    for (const std::string& field : indexed) build_btree_index(new_name, field);
    return 0;
  }
  // The members of both layers of a paged handle.
  const uint64_t members = member_count(c);
  // The rewrite reads the members under the new hash: the entry moves
  // first, and every member record follows it (a paged handle's files name
  // the entry by its table index too).
  collections.rekey(c, new_hash, new_name);
  Collection& entry = collections.at(c);
  entry.odd_keys.clear();
  RewriteResult r = rewrite_members(*this, payloads, new_name, new_name, set_collection, &new_name);
  point_at_new_texts(*this, nodes, r);
  std::vector<NodeId> ids = entry.live_members();
  for (NodeId id : ids) {
    const NodeData* n = nodes.find(id);
    std::optional<json::Value> doc = payloads.read_value(n->payload_offset, n->payload_len);
    std::optional<std::string_view> key = slug_key(slug_of(*n));
    const json::Value* k = doc && doc->is_object() ? doc->find("_key") : nullptr;
    if (k) key = k->is_string() ? std::optional<std::string_view>(k->as_string()) : std::nullopt;
    std::string expected = std::string(new_name) + "/" + std::string(key.value_or(""));
    if (!doc || !key || slug_of(*n) != expected) entry.odd_keys.insert(id);
  }
  for (const std::string& field : indexed) build_btree_index(new_name, field);
  return members;
}

}  // namespace quendal
