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
//
// On a paged handle most members are held only by the mapped files and
// have no member_pos; the in-memory index files each of them under its
// filed slot (storage/index/ordered_index.h), its node index in the files,
// which a lookup finds without a scan. The first write to such a node
// (unindex_filed) takes the files' record out of every index of its
// collection, as a put or removal takes out an in-memory member; from then
// on the node map holds the node, or the overlay records it removed. A
// load of the files renumbers every member, so the in-memory indexes are
// taken out as their entries and put back under the new slots.
#include <dirent.h>

#include <cassert>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lib/database.h"
#include "persist/deferred_topology.h"
#include "persist/snapshot.h"
#include "storage/checkpoint_files.h"
#include "storage/collections.h"
#include "storage/index/btree_indexes.h"
#include "storage/index/field_index_file.h"
#include "storage/index/field_index_files.h"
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
  for (const TakenFieldIndexFile& image : taken) forget_image_record(collection_hash, image.field);
  const uint32_t collection = collections.find(collection_hash);
  // The slot of an id in this collection, or none: its member position in
  // the node map, or its filed slot when only the files hold it.
  auto slot_of = [&](NodeId id) -> std::optional<uint32_t> {
    if (moving && moving->first == id) return moving->second;
    return member_slot(id, collection);
  };
  for (TakenFieldIndexFile& image : taken) {
    // A field an in-memory index already covers keeps that index.
    if (btree_indexes.find(collection_hash, image.field) != nullptr) continue;
    OrderedIndex::Builder builder;
    // By slot, of each kind: an id listed twice is filed once.
    std::vector<bool> seen, seen_filed;
    for (uint64_t i = 0; i < image.file->count; ++i) {
      const IndexKey key = image.file->key_at(i);
      for (NodeId id : image.file->ids_at(i)) {
        std::optional<uint32_t> slot = slot_of(id);
        if (!slot) continue;
        std::vector<bool>& marks = *slot & kFiledSlot ? seen_filed : seen;
        const uint32_t at = *slot & ~kFiledSlot;
        if (at >= marks.size()) marks.resize(size_t{at} + 1, false);
        if (marks[at]) continue;
        marks[at] = true;
        builder.add(key, id, *slot);
      }
    }
    btree_indexes.install(collection_hash, image.field, std::move(builder).finish());
  }
}

void Database::drop_field_index_image(uint64_t collection_hash, std::string_view field) {
  field_index_files.erase(collection_hash, field);
  forget_image_record(collection_hash, field);
}

void Database::forget_image_record(uint64_t collection_hash, std::string_view field) {
  // A paged handle keeps the records of its mapped images for its
  // compaction to carry and its load to install; an index that left its
  // image lives in memory (or was dropped) and must not come back from
  // the record.
  if (!deferred_) return;
  std::erase_if(deferred_->work.btree_records, [&](const SnapBtree& record) {
    return record.collection_hash == collection_hash && record.field == field;
  });
}

void Database::absorb_all_field_index_images() {
  for (uint64_t hash : field_index_files.collections()) absorb_field_index_images(hash);
}

// ---- Slots of the two layers

std::optional<uint32_t> Database::filed_slot(NodeId id) const {
  if (!deferred_ || deferred_->is_removed(id)) return std::nullopt;
  std::optional<uint64_t> i = deferred_->topology.find_node(id);
  if (!i || *i >= kFiledSlot) return std::nullopt;
  return kFiledSlot | static_cast<uint32_t>(*i);
}

std::optional<uint32_t> Database::member_slot(NodeId id, uint32_t collection) const {
  if (collection == kNoCollection) return std::nullopt;
  // A node of the node map hides its record in the files.
  if (const NodeData* node = nodes.find(id))
    return node->collection == collection ? std::optional<uint32_t>(node->member_pos) : std::nullopt;
  if (!deferred_) return std::nullopt;
  NodeRef filed = paged_node(id);
  if (!filed || filed->collection != collection) return std::nullopt;
  return filed_slot(id);
}

MemberSlots Database::member_slots() const {
  if (!deferred_) return MemberSlots(nodes);
  return MemberSlots(nodes, [this](NodeId id) { return filed_slot(id); });
}

void Database::unindex_filed(NodeId id) {
  NodeRef filed = deferred_ ? paged_node(id) : NodeRef();
  if (!filed || filed->collection == kNoCollection) return;
  // Requires: no node map record of id yet (its files' record is current).
  assert(nodes.find(id) == nullptr);
  if (std::optional<uint32_t> slot = filed_slot(id)) unindex_at(*filed, *slot);
}

// ---- Restore's steps over the merged members, and the load's renumbering

void Database::restore_paged_field_indexes() {
  RestoreWork& work = deferred_->work;
  std::vector<SnapBtree> imaged;
  std::vector<SnapBtree> unanswered;
  for (SnapBtree& record : work.btree_records) {
    if (field_index_files.contains(record.collection_hash, record.field)) imaged.push_back(std::move(record));
    else unanswered.push_back(std::move(record));
  }
  // The records with images stay with the work: a paged compaction
  // carries them beside the files they describe.
  work.btree_records = std::move(imaged);
  install_btree_records(std::move(unanswered));
  for (const auto& [collection, field] : work.btree_rebuilds) build_btree_index(collection, field);
  work.btree_rebuilds.clear();
}

std::vector<Database::HeldFieldIndex> Database::hold_field_indexes() {
  std::vector<HeldFieldIndex> held;
  btree_indexes.for_each([&](uint64_t hash, std::string_view field, const OrderedIndex& index) {
    held.push_back(HeldFieldIndex{hash, std::string(field), index.scan(false)});
  });
  for (const HeldFieldIndex& h : held) btree_indexes.erase(h.collection_hash, h.field);
  return held;
}

void Database::put_back_field_indexes(std::vector<HeldFieldIndex> held) {
  for (HeldFieldIndex& h : held) {
    const uint32_t collection = collections.find(h.collection_hash);
    OrderedIndex::Builder builder;
    for (const IndexEntry& entry : h.entries)
      for (NodeId id : entry.ids)
        if (std::optional<uint32_t> slot = member_slot(id, collection)) builder.add(entry.key, id, *slot);
    btree_indexes.install(h.collection_hash, h.field, std::move(builder).finish());
  }
}

}  // namespace quendal
