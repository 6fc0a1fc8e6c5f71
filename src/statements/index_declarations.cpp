// Index declarations: CREATE INDEX, REINDEX and DROP INDEX as the Database
// carries them out. A declaration is a field name in one list of the
// collection's IndexHint (the search kind: a field list in `search`); the
// build that follows it depends on the kind:
//
//   btree, hash   the ordered index of (collection, field), also while the
//                 log is replayed, since the open loads no such index
//   gin, bm25     the field's text index over every node in memory
//   gist          every trigram-signature index, over every node
//   spatial       the spatial grid
//   hnsw          the field's graph over every vector stored under it
//   search        the collection's typo-tolerant index over its members
//
// While the log is replayed only btree and hash build; the text indexes
// are marked stale instead, so that their first reader (or the open's own
// load of the index files) brings them up, and the grid and the graphs
// are the open's to build.
#include <algorithm>

#include "common/hash.h"
#include "lib/database.h"
#include "lib/text_indexes.h"
#include "schema/schema_map.h"
#include "sql/statement.h"
#include "storage/index/btree_indexes.h"
#include "vector/hnsw_graph.h"

namespace quendal {
namespace {

using sql::IndexKind;

// The IndexHint list a kind declares single fields in; search has none.
std::vector<std::string>* declaration_list(schema::IndexHint& hint, IndexKind kind) {
  switch (kind) {
    case IndexKind::Btree: return &hint.range;
    case IndexKind::Hash: return &hint.hash;
    case IndexKind::Gin: return &hint.fulltext;
    case IndexKind::Gist: return &hint.fulltext;
    case IndexKind::Bm25: return &hint.bm25;
    case IndexKind::Spatial: return &hint.spatial;
    case IndexKind::Hnsw: return &hint.vector;
    case IndexKind::Search: return nullptr;
  }
  return nullptr;
}

schema::TableSchema& schema_for_index(schema::SchemaMap& schemas, std::string_view collection) {
  if (schema::TableSchema* found = schemas.find_mut(collection)) return *found;
  schemas.put(schema::TableSchema{std::string(collection), {}, schema::new_index_hint()});
  return *schemas.find_mut(collection);
}

void declare(schema::IndexHint& hint, IndexKind kind, std::span<const std::string> fields) {
  if (std::vector<std::string>* list = declaration_list(hint, kind)) {
    for (const std::string& f : fields)
      if (!schema::string_list_contains(f, *list)) list->push_back(f);
    return;
  }
  std::vector<std::string> entry(fields.begin(), fields.end());
  if (std::find(hint.search.begin(), hint.search.end(), entry) == hint.search.end())
    hint.search.push_back(std::move(entry));
}

bool any_schema_declares(const schema::SchemaMap& schemas, schema::HintList list, std::string_view field) {
  return !schemas.declaring(list, field).empty();
}

}  // namespace

void Database::build_index(std::string_view collection, sql::IndexKind kind,
                           std::span<const std::string> fields) {
  declare(schema_for_index(schemas, collection).indexes, kind, fields);
  switch (kind) {
    case IndexKind::Btree:
    case IndexKind::Hash:
      for (const std::string& f : fields) build_btree_index(collection, f);
      return;
    case IndexKind::Gin:
      for (const std::string& f : fields) {
        if (replaying) {
          text_indexes().stale_gin.insert(f);
        } else if (build_gin_index(f).ok()) {
          note_index_in_schemas("gin", f, schema::kGinBuildVersion);
        }
      }
      return;
    case IndexKind::Gist:
      if (!replaying) build_gist_index();
      return;
    case IndexKind::Bm25:
      for (const std::string& f : fields) {
        if (replaying) {
          text_indexes().stale_bm25.insert(f);
        } else if (build_bm25_index(f).ok()) {
          note_index_in_schemas("bm25", f, schema::kBm25BuildVersion);
        }
      }
      return;
    case IndexKind::Spatial:
      if (!replaying) rebuild_spatial_grid();
      return;
    case IndexKind::Hnsw:
      // A field without stored vectors gets no graph; that is no error.
      if (!replaying)
        for (const std::string& f : fields) (void)build_hnsw_with_params(f, 16, 200, VectorMetric::Cosine);
      return;
    case IndexKind::Search:
      if (replaying) {
        TextIndexes& t = text_indexes();
        auto& lists = t.search_declarations[std::string(collection)];
        std::vector<std::string> entry(fields.begin(), fields.end());
        if (std::find(lists.begin(), lists.end(), entry) == lists.end()) lists.push_back(std::move(entry));
        t.stale_search.insert(std::string(collection));
      } else {
        (void)declare_search_index(collection, std::vector<std::string>(fields.begin(), fields.end()));
      }
      return;
  }
}

namespace {

// Removes every entry of `search` that holds `field`; whether one went.
bool drop_search_entries(schema::IndexHint& hint, std::string_view field) {
  size_t before = hint.search.size();
  std::erase_if(hint.search, [&](const std::vector<std::string>& entry) {
    return schema::string_list_contains(field, entry);
  });
  return hint.search.size() != before;
}

}  // namespace

bool Database::drop_index(std::string_view collection, sql::IndexKind kind, std::string_view field) {
  absorb_field_index_images(seahash(collection));
  schema::TableSchema* schema = schemas.find_mut(collection);
  if (schema == nullptr) return false;
  schema::IndexHint& hint = schema->indexes;
  if (kind == IndexKind::Search) {
    if (!drop_search_entries(hint, field)) return false;
    // The remaining declarations are declared again and built lazily.
    drop_search_index(collection, {});
    if (!hint.search.empty()) {
      TextIndexes& t = text_indexes();
      t.search_declarations[std::string(collection)] = hint.search;
      t.stale_search.insert(std::string(collection));
    }
    return true;
  }
  std::vector<std::string>* list = declaration_list(hint, kind);
  if (list == nullptr || !schema::string_list_contains(field, *list)) return false;
  std::erase(*list, std::string(field));
  switch (kind) {
    case IndexKind::Btree:
      btree_indexes.erase(seahash(collection), field);
      break;
    case IndexKind::Gin:
    case IndexKind::Gist:
      // The trigram index covers every node; it stays while some schema
      // still declares the field.
      if (!any_schema_declares(schemas, schema::HintList::Fulltext, field)) drop_gin_index(field);
      break;
    case IndexKind::Bm25:
      // Unlike the trigram index, the BM25 index narrows to the
      // collections that still declare the field.
      if (text_ && (text_->bm25.count(std::string(field)) != 0 || text_->stale_bm25.count(field) != 0))
        rebuild_bm25_over_declaring(field);
      break;
    case IndexKind::Hnsw:
      if (hnsw_graphs.find(field) != hnsw_graphs.end()) build_hnsw_index(field);
      break;
    case IndexKind::Hash:
    case IndexKind::Spatial:
    case IndexKind::Search:
      break;
  }
  return true;
}

// ---- Which collections declare a vector index.

bool Database::declares_vector_index(std::string_view field) const {
  return any_schema_declares(schemas, schema::HintList::Vector, field);
}

std::vector<std::string> Database::vector_index_collections(std::string_view field) const {
  std::vector<std::string> out;
  for (const schema::TableSchema* s : schemas.declaring(schema::HintList::Vector, field))
    out.push_back(s->collection);
  return out;
}

std::vector<std::string> Database::declared_vector_fields() const {
  std::vector<std::string> out;
  for (const auto& [name, schema] : schemas)
    for (const std::string& f : schema.indexes.vector)
      if (std::find(out.begin(), out.end(), f) == out.end()) out.push_back(f);
  return out;
}

}  // namespace quendal
