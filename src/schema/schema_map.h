// The table schemas of one database: at most one TableSchema per
// collection name, keyed by the exact (case-sensitive) name. Besides the
// lookups it answers the two questions the index builds ask of all
// schemas together: which collections declare a field with a kind of
// index, and where a finished build is to be recorded.
//
// The map iterates in ascending byte order of the names, so every walk
// over the schemas (declaring collections, build records, the snapshot
// writer) is deterministic.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "schema/table_schema.h"

namespace quendal::schema {

// The IndexHint list a kind of index declares its fields in.
enum class HintList : uint8_t { Hash, Range, Fulltext, Bm25, Spatial, Vector };

const std::vector<std::string>& hint_list(const IndexHint& hint, HintList list);

class SchemaMap {
 public:
  using Map = std::map<std::string, TableSchema, std::less<>>;

  // The schema stored under `collection`, or null.
  const TableSchema* find(std::string_view collection) const;
  TableSchema* find_mut(std::string_view collection);
  // Stores the schema under its collection name, replacing an earlier one.
  void put(TableSchema schema);
  // Whether a schema was stored under the name (and is now gone).
  bool erase(std::string_view collection);

  bool empty() const { return schemas_.empty(); }
  size_t size() const { return schemas_.size(); }
  Map::const_iterator begin() const { return schemas_.begin(); }
  Map::const_iterator end() const { return schemas_.end(); }

  // The schemas whose `list` holds `field`, in map order.
  std::vector<const TableSchema*> declaring(HintList list, std::string_view field) const;

  // Records `version` under "<kind>:<field>" in every schema that declares
  // the field with that kind ("btree" in range, "gin" in fulltext, "bm25"
  // in bm25). Any other kind word changes nothing; no list changes.
  void note_index(std::string_view kind, std::string_view field, uint32_t version);

  // The DDL text of the collection's schema; none without one.
  std::optional<std::string> ddl(std::string_view collection) const;

 private:
  Map schemas_;
};

// The schema stored under `collection` (exact match), or null.
inline const TableSchema* find_table_schema(const SchemaMap& schemas, std::string_view collection) {
  return schemas.find(collection);
}

}  // namespace quendal::schema
