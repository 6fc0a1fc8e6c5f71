// The field-index file images of a Database: loading them from a
// directory, and handing them over to in-memory indexes. An image is a
// read-only mapping that answers lookups as it stands; it never follows a
// write. So the first write that touches a collection (a put, removal,
// move or rewrite of a member, replay included, and the DDL that rewrites
// or drops members or indexes) first turns every image of that collection
// into an in-memory ordered index, and the usual upkeep keeps that from
// then on. Collections no write touches keep answering from their images.
// Only files the snapshot names are loaded: a dropped index leaves its file
// behind until the next checkpoint, and that file must never answer.
#include <dirent.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lib/database.h"
#include "lib/snapshot.h"
#include "storage/checkpoint_files.h"
#include "storage/index/field_index_file.h"
#include "storage/index/ordered_index.h"

namespace quendal {
namespace {

// The entry names of a directory, sorted so that the load does not depend
// on the listing's order; none when the directory cannot be listed. The
// listing ends at the first entry that cannot be read.
std::vector<std::string> listed_names(const std::string& directory) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

Status Database::load_field_index_files(const std::string& directory, const std::vector<SnapBtree>& records) {
  std::set<std::pair<uint64_t, std::string>> named;
  for (const SnapBtree& record : records) named.emplace(record.collection_hash, record.field);
  if (named.empty()) return {};
  for (const std::string& name : listed_names(directory)) {
    std::optional<std::pair<uint64_t, std::string>> pair = parse_field_index_file_name(name);
    if (!pair || !named.contains(*pair)) continue;
    QD_ASSIGN_OR_RETURN(std::optional<FieldIndexFile> file, load_field_index_file(path_in(directory, name)));
    if (!file) continue;
    field_index_files.put(pair->first, std::move(pair->second),
                          std::make_shared<const FieldIndexFile>(std::move(*file)));
  }
  return {};
}

void Database::absorb_field_index_images(uint64_t collection_hash,
                                         std::optional<std::pair<NodeId, uint32_t>> moving) {
  if (field_index_files.empty()) return;
  std::vector<TakenFieldIndexFile> taken = field_index_files.take_collection(collection_hash);
  if (taken.empty()) return;
  const uint32_t collection = collections.find(collection_hash);
  // The slot of an id in this collection, or none: its member position in
  // the node map. An id held only by a topology has no node-map record; a
  // paged open must give it a slot here, or the converted index leaves it
  // out.
  auto slot_of = [&](NodeId id) -> std::optional<uint32_t> {
    if (moving && moving->first == id) return moving->second;
    const NodeData* node = nodes.find(id);
    if (node == nullptr || collection == kNoCollection || node->collection != collection) return std::nullopt;
    return node->member_pos;
  };
  for (TakenFieldIndexFile& image : taken) {
    // A field an in-memory index already covers keeps that index.
    if (btree_indexes.find(collection_hash, image.field) != nullptr) continue;
    OrderedIndex::Builder builder;
    std::vector<bool> filed;  // by slot: an id listed twice is filed once
    for (uint64_t i = 0; i < image.file->count; ++i) {
      const IndexKey key = image.file->key_at(i);
      for (NodeId id : image.file->ids_at(i)) {
        std::optional<uint32_t> slot = slot_of(id);
        if (!slot) continue;
        if (*slot >= filed.size()) filed.resize(size_t{*slot} + 1, false);
        if (filed[*slot]) continue;
        filed[*slot] = true;
        builder.add(key, id, *slot);
      }
    }
    btree_indexes.install(collection_hash, image.field, std::move(builder).finish());
  }
}

void Database::absorb_all_field_index_images() {
  for (uint64_t hash : field_index_files.collections()) absorb_field_index_images(hash);
}

}  // namespace quendal
