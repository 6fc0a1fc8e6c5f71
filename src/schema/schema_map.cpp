// The schema map's lookups and build records.
#include "schema/schema_map.h"

namespace quendal::schema {

// Looks schemas up by exact name and works across the whole map for one kind of index. Both
// declaring and note_index pass every schema through hint_list, which picks the vector to search;
// the first collects pointers, the second writes a version. The pointers and references handed out
// lead into the stored records, not to copies, so erasing a schema ends their validity.
const std::vector<std::string>& hint_list(const IndexHint& hint, HintList list) {
  switch (list) {
    case HintList::Hash: return hint.hash;
    case HintList::Range: return hint.range;
    case HintList::Fulltext: return hint.fulltext;
    case HintList::Bm25: return hint.bm25;
    case HintList::Spatial: return hint.spatial;
    case HintList::Vector: return hint.vector;
  }
  // Reached only by a value outside the enumerators.
  return hint.hash;
}

const TableSchema* SchemaMap::find(std::string_view collection) const {
  auto it = schemas_.find(collection);
  return it == schemas_.end() ? nullptr : &it->second;
}

TableSchema* SchemaMap::find_mut(std::string_view collection) {
  auto it = schemas_.find(collection);
  return it == schemas_.end() ? nullptr : &it->second;
}

void SchemaMap::put(TableSchema schema) {
  // The key needs its own string, because the schema's name moves away with the schema. Replacing
  // an entry assigns in place, so pointers from find stay valid but show the new contents.
  std::string name = schema.collection;
  schemas_.insert_or_assign(std::move(name), std::move(schema));
}

bool SchemaMap::erase(std::string_view collection) {
  auto it = schemas_.find(collection);
  if (it == schemas_.end()) return false;
  schemas_.erase(it);
  return true;
}

std::vector<const TableSchema*> SchemaMap::declaring(HintList list, std::string_view field) const {
  std::vector<const TableSchema*> out;
  for (const auto& [name, schema] : schemas_)
    if (string_list_contains(field, hint_list(schema.indexes, list))) out.push_back(&schema);
  return out;
}

void SchemaMap::note_index(std::string_view kind, std::string_view field, uint32_t version) {
  HintList list;
  if (kind == "btree") list = HintList::Range;
  else if (kind == "gin") list = HintList::Fulltext;
  else if (kind == "bm25") list = HintList::Bm25;
  else return;
  // For kind "btree" and field "price" the key is "btree:price"; a later build overwrites the
  // version stored under it.
  std::string key;
  key.append(kind).push_back(':');
  key.append(field);
  for (auto& [name, schema] : schemas_)
    if (string_list_contains(field, hint_list(schema.indexes, list)))
      schema.indexes.build_versions.insert_or_assign(key, version);
}

std::optional<std::string> SchemaMap::ddl(std::string_view collection) const {
  const TableSchema* schema = find(collection);
  if (!schema) return std::nullopt;
  return schema_ddl_text(*schema);
}

}  // namespace quendal::schema
