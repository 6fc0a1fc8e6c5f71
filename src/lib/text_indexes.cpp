// The Database side of the text indexes: the builds over the stored
// payloads, the stale marks the writes set, and the readers that rebuild a
// stale index before answering.
#include "lib/text_indexes.h"

#include <algorithm>
#include <unordered_set>

#include "bm25/bm25_file.h"
#include "common/hash.h"
#include "common/json_reader.h"
#include "common/large_alloc.h"
#include "lib/database.h"
#include "query/exec/step_predicate.h"
#include "schema/schema_map.h"
#include "storage/payload_fields.h"
#include "search/search_file.h"
#include "storage/payload_store.h"
#include "text_index/gin_file.h"

namespace quendal {
namespace {

// The top-level string member `field` of a stored payload text.
std::optional<std::string> string_member(const Database& db, std::optional<std::string_view> text,
                                         std::string_view field) {
  // No text, a missing member and a member that is not a string all come back as none; an empty
  // string is still a value.
  if (!text) return std::nullopt;
  std::optional<json::Value> v = payload_field_value(db, *text, field);
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

// Calls visit(id, location) for every live node in ascending id order:
// the node map's records, and on a paged handle whose files are still
// mapped, the merged view (so that a build there covers the files' nodes
// without loading them). The order makes a build, and the file written
// from it, depend on the nodes alone, not on the history of the map that
// holds them.
template <typename Visit>
void for_each_stored_node(const Database& db, Visit&& visit) {
  std::vector<std::pair<NodeId, PayloadLocation>> stored;
  if (!db.deferred_topology()) {
    stored.reserve(db.view().nodes().size());
    for (const NodeData& n : db.view().nodes().records())
      stored.emplace_back(n.id, PayloadLocation{n.payload_offset, n.payload_len});
  } else {
    for (NodeId id : db.all_node_ids())
      if (std::optional<PayloadLocation> at = db.payload_location(id)) stored.emplace_back(id, *at);
    db.drop_file_pages();
  }
  // The visits start only once the locations are gathered and sorted, so the visitor reads
  // payloads after the walk over the node map has ended.
  std::sort(stored.begin(), stored.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [id, at] : stored) visit(id, at);
}

// (node, text) of every live node whose payload holds `field` as a
// top-level string.
std::vector<std::pair<NodeId, std::string>> field_documents(const Database& db,
                                                            std::string_view field) {
  std::vector<std::pair<NodeId, std::string>> docs;
  std::string scratch;
  // One scratch buffer serves every read, so each string found is kept as an owned copy in `docs`
  // before the next node's text is read.
  for_each_stored_node(db, [&](NodeId id, PayloadLocation at) {
    auto text = db.view().payloads().read_json_view(at.offset, at.length, scratch);
    if (auto s = string_member(db, text, field)) docs.emplace_back(id, std::move(*s));
  });
  return docs;
}

}  // namespace


// Const, yet it creates the holder on first use. Readers test `text_` themselves first, so asking
// about an index on a database that has none does not create it.
TextIndexes& Database::text_indexes() const {
  if (!text_) text_ = std::make_unique<TextIndexes>();
  return *text_;
}

// Rebuilds the field's index from the payloads of all live nodes and replaces the old one whole;
// nothing is merged. `bm25_index` comes here when the field is marked stale, `build_bm25_index`
// without condition.
void Database::refresh_text_index_bm25(std::string_view field) const {
  TextIndexes& t = text_indexes();
  auto docs = field_documents(*this, field);
  std::vector<Bm25Document> views;
  views.reserve(docs.size());
  // The views borrow the strings in `docs`, which must therefore stay unchanged until the build
  // returns.
  for (const auto& [id, text] : docs) views.push_back({id, text});
  t.bm25.insert_or_assign(std::string(field), Bm25Index::build(std::string(field), views));
  // The build is done with the texts, so they are destroyed here, ahead of the heap release, and
  // not at the end of the function.
  docs = {};
  views = {};
  release_free_heap();
  // A build that missed a payload it could not fetch is built again by
  // the next reader.
  if (payloads.has_read_failure()) t.stale_bm25.insert(std::string(field));
  else t.stale_bm25.erase(std::string(field));
  ++t.TEST_builds;
}

void Database::refresh_text_index_gin(std::string_view field) const {
  TextIndexes& t = text_indexes();
  // The queue serves the other indexes; this one is rebuilt over every node.
  append_new_gin_nodes();
  // The queue must be empty before this walk. A node left in it would be in the index built here
  // and then be added a second time by the next `append_new_gin_nodes`.
  auto docs = field_documents(*this, field);
  std::vector<std::pair<uint64_t, std::string_view>> views;
  views.reserve(docs.size());
  for (const auto& [id, text] : docs) views.emplace_back(id, text);
  t.gin.insert_or_assign(std::string(field), GinIndex::build(views, std::string(field)));
  if (payloads.has_read_failure()) t.stale_gin.insert(std::string(field));
  else t.stale_gin.erase(std::string(field));
  ++t.TEST_builds;
}

// Builds the collection's index with one record for each member whose payload text can be read.
// The early returns leave an index already in `t.search` as it is.
void Database::refresh_text_index_search(std::string_view collection) const {
  TextIndexes& t = text_indexes();
  std::string name(collection);
  // The mark goes before the early returns, so a collection without a declaration or without
  // members is not tried again by each reader. A failed payload read puts it back at the end.
  t.stale_search.erase(name);
  auto decl = t.search_declarations.find(name);
  if (decl == t.search_declarations.end() || decl->second.empty()) return;
  std::optional<std::vector<NodeId>> members = collection_members(seahash(name));
  // A collection no node ever joined keeps whatever index it had.
  if (!members) return;
  // Records in id order, as the other text builds take their nodes.
  std::sort(members->begin(), members->end());
  // Of several declared field lists only the last is built. With [title] and then [title, body]
  // declared, the index covers title and body; dropping the second list brings back an index over
  // title.
  const std::vector<std::string>& fields = decl->second.back();
  std::vector<std::string_view> names(fields.begin(), fields.end());
  std::vector<json::Object> values;
  std::vector<SearchRecordTexts> records;
  // The records built below hold views into the objects in `values`. Reserving room for every
  // member means push_back never reallocates, so those objects stay where the views expect them.
  values.reserve(members->size());
  std::string scratch;
  for (NodeId id : *members) {
    std::optional<PayloadLocation> at = payload_location(id);
    if (!at) continue;
    auto text = payloads.read_json_view(at->offset, at->length, scratch);
    if (!text) continue;
    values.push_back(payload_field_values(*this, *text, names));
    SearchRecordTexts r{id, {}};
    for (const std::string& f : fields) {
      auto it = values.back().find(f);
      // A field that is missing or not a string still gets an entry, an empty text, so that
      // `r.texts[i]` stays the text of `fields[i]`.
      bool is_text = it != values.back().end() && it->second.is_string();
      r.texts.push_back(is_text ? std::string_view(it->second.as_string()) : std::string_view());
    }
    records.push_back(std::move(r));
  }
  drop_file_pages();
  t.search.insert_or_assign(name, build_search_index(fields, records));
  if (payloads.has_read_failure()) t.stale_search.insert(name);
  ++t.TEST_builds;
}

namespace {

// The limit is inclusive: a name of 65535 bytes passes and one of 65536 is refused. The count of
// fields in a search index is held to the same number.
constexpr size_t kMaxNameBytes = 0xFFFF;

Status check_name(std::string_view name, const char* what) {
  if (name.size() <= kMaxNameBytes) return {};
  return make_error(std::string("invalid value: ") + what + " longer than 65535 bytes");
}

}  // namespace

// The status reports only a refused name. A payload that could not be read does not show in it;
// the index is then left marked stale and the next reader builds it again.
Status Database::build_bm25_index(std::string_view field) {
  QD_TRY(check_name(field, "field name"));
  refresh_text_index_bm25(field);
  return {};
}

// Builds the index from the members of the collections whose schema declares it for this field,
// where `refresh_text_index_bm25` takes every live node holding the field as a string.
void Database::rebuild_bm25_over_declaring(std::string_view field) {
  std::vector<std::pair<NodeId, std::string>> docs;
  std::string scratch;
  for (const schema::TableSchema* declaring : schemas.declaring(schema::HintList::Bm25, field)) {
    std::optional<std::vector<NodeId>> members = collection_members(seahash(declaring->collection));
    if (!members) continue;
    for (NodeId id : *members) {
      std::optional<PayloadLocation> at = payload_location(id);
      if (!at) continue;
      auto text = payloads.read_json_view(at->offset, at->length, scratch);
      if (auto s = string_member(*this, text, field)) docs.emplace_back(id, std::move(*s));
    }
  }
  drop_file_pages();
  // With no text in any declaring collection the index and its stale mark both go, so `bm25_index`
  // then answers null and not an empty index.
  if (docs.empty()) return drop_bm25_index(field);
  std::vector<Bm25Document> views;
  views.reserve(docs.size());
  for (const auto& [id, text] : docs) views.push_back({id, text});
  TextIndexes& t = text_indexes();
  t.bm25.insert_or_assign(std::string(field), Bm25Index::build(std::string(field), views));
  docs = {};
  views = {};
  release_free_heap();
  // A mark left here would make the next `bm25_index` call replace this build with one over every
  // node.
  t.stale_bm25.erase(std::string(field));
  ++t.TEST_builds;
}

Status Database::build_gin_index(std::string_view field) {
  QD_TRY(check_name(field, "field name"));
  refresh_text_index_gin(field);
  return {};
}

// Every name and the field count are checked before the declaration is touched, so a refused call
// leaves the declared lists and the built index as they were.
Status Database::declare_search_index(std::string_view collection, std::vector<std::string> fields) {
  QD_TRY(check_name(collection, "collection name"));
  if (fields.size() > kMaxNameBytes)
    return make_error("invalid value: more than 65535 fields in one search index");
  for (const std::string& f : fields) QD_TRY(check_name(f, "field name"));
  auto& lists = text_indexes().search_declarations[std::string(collection)];
  // A list already declared is neither added again nor moved to the end, so the last list stays
  // the one that is built.
  if (std::find(lists.begin(), lists.end(), fields) == lists.end()) lists.push_back(std::move(fields));
  refresh_text_index_search(collection);
  return {};
}

// Works in two passes: the first gathers the strings of all payloads by path, the second folds
// them into one signature per path and node. The old indexes answer until the finished map takes
// their place, and a path no payload holds any more goes with them.
void Database::build_gist_index() {
  TextIndexes& t = text_indexes();
  std::map<std::string, std::vector<std::pair<uint64_t, std::string>>> leaves;
  for_each_stored_node(*this, [&](NodeId id, PayloadLocation at) {
    if (auto value = payloads.read_value(at.offset, at.length)) flatten_json_strings(*value, "", leaves, id);
  });
  std::map<std::string, GistIndex> built;
  for (const auto& [path, texts] : leaves) {
    GistIndex& index = built[path];
    for (const auto& [id, text] : texts) {
      TrigramSignature sig = text_signature(text);
      // A node may have several strings under one path. Its entry starts at zero and takes the
      // bits of each of them: words of 0011 and 0100 give 0111.
      TrigramSignature& at = index.signatures[id];
      at[0] |= sig[0];
      at[1] |= sig[1];
    }
  }
  t.gist = std::move(built);
  ++t.TEST_builds;
}

// These indexes have no stale marks to clear. `text_upkeep` works on them only while the map has
// entries, so emptying it ends their upkeep too.
void Database::drop_gist_index() { text_indexes().gist.clear(); }

// There is no stale check as in the other readers, because `text_upkeep` corrects the signatures
// in place at each write.
const GistIndex* Database::gist_index(std::string_view path) const {
  if (!text_) return nullptr;
  auto it = text_->gist.find(std::string(path));
  return it == text_->gist.end() ? nullptr : &it->second;
}

// The stale mark has to go with the index: a mark left behind would make the next `bm25_index`
// call build the index anew.
void Database::drop_bm25_index(std::string_view field) {
  TextIndexes& t = text_indexes();
  t.bm25.erase(std::string(field));
  t.stale_bm25.erase(std::string(field));
}

void Database::drop_gin_index(std::string_view field) {
  TextIndexes& t = text_indexes();
  t.gin.erase(std::string(field));
  t.stale_gin.erase(std::string(field));
}

// An empty `fields` drops every list declared for the collection; otherwise only the list equal to
// it, in the same order, goes.
void Database::drop_search_index(std::string_view collection, const std::vector<std::string>& fields) {
  TextIndexes& t = text_indexes();
  std::string name(collection);
  auto decl = t.search_declarations.find(name);
  if (decl != t.search_declarations.end()) {
    auto& lists = decl->second;
    if (fields.empty()) {
      lists.clear();
    } else {
      lists.erase(std::remove(lists.begin(), lists.end(), fields), lists.end());
    }
    if (lists.empty()) t.search_declarations.erase(decl);
  }
  // The built index goes even when other lists remain, since it may have been built from the
  // dropped one. The last line then builds it again from the last list left.
  t.search.erase(name);
  t.stale_search.erase(name);
  if (t.search_declarations.count(name) != 0) refresh_text_index_search(collection);
}

// Null means that the field has neither an index nor a mark. A mark alone is enough for an index:
// a field never built so far gets its first build here.
const Bm25Index* Database::bm25_index(std::string_view field) const {
  if (!text_) return nullptr;
  TextIndexes& t = *text_;
  std::string name(field);
  if (t.stale_bm25.count(name) != 0) refresh_text_index_bm25(field);
  auto it = t.bm25.find(name);
  return it == t.bm25.end() ? nullptr : &it->second;
}

// Adds the queued new nodes to the trigram indexes in place, which spares a full rebuild after
// plain inserts. Requires `text_` to be set, which both callers see to.
void Database::append_new_gin_nodes() const {
  TextIndexes& t = *text_;
  if (t.gin_new_nodes.empty()) return;
  std::vector<uint64_t> queued = std::move(t.gin_new_nodes);
  // A moved-from vector is only promised to be valid, not empty, so the queue is cleared
  // explicitly before new ids can join it.
  t.gin_new_nodes.clear();
  std::vector<std::string_view> names;
  // Stale indexes are passed over because their rebuild reads all live nodes, the queued ones
  // included. For the same reason the queue may be dropped when no other index is left.
  for (const auto& entry : t.gin)
    if (t.stale_gin.count(entry.first) == 0) names.push_back(entry.first);
  if (names.empty()) return;
  std::unordered_set<uint64_t> seen;
  std::string scratch;
  for (uint64_t id : queued) {
    std::optional<PayloadLocation> at = payload_location(id);
    // A node removed since it was queued has no location, and an id queued twice, by a put, a
    // remove and another put, is added once.
    if (!at || !seen.insert(id).second) continue;
    auto text = payloads.read_json_view(at->offset, at->length, scratch);
    if (!text) continue;
    json::Object members = payload_field_values(*this, *text, names);
    for (std::string_view field : names) {
      auto it = members.find(field);
      if (it != members.end() && it->second.is_string())
        t.gin.find(std::string(field))->second.add(id, it->second.as_string());
    }
  }
}

// Answers from the names alone and builds nothing. A field only marked stale counts as "gin",
// since its first reader will build it, and "gin" wins when a field has both kinds.
std::optional<std::string_view> Database::trigram_index_kind(std::string_view field) const {
  if (!text_ || !query::is_plain_field_name(field)) return std::nullopt;
  const std::string name(field);
  if (text_->gin.contains(name) || text_->stale_gin.contains(name)) return "gin";
  if (text_->gist.contains(name)) return "gist";
  return std::nullopt;
}

const GinIndex* Database::gin_index(std::string_view field) const {
  if (!text_) return nullptr;
  TextIndexes& t = *text_;
  // Queued nodes are added first, to the indexes that are up to date; a stale one gets them
  // through the rebuild below.
  append_new_gin_nodes();
  std::string name(field);
  if (t.stale_gin.count(name) != 0) refresh_text_index_gin(field);
  auto it = t.gin.find(name);
  return it == t.gin.end() ? nullptr : &it->second;
}

const SearchIndex* Database::search_index(std::string_view collection) const {
  if (!text_) return nullptr;
  TextIndexes& t = *text_;
  std::string name(collection);
  if (t.stale_search.count(name) != 0) refresh_text_index_search(collection);
  auto it = t.search.find(name);
  return it == t.search.end() ? nullptr : &it->second;
}

std::optional<std::pair<const SearchIndex*, uint32_t>> Database::search_record_of(NodeId id) const {
  if (!text_) return std::nullopt;
  TextIndexes& t = *text_;
  while (!t.stale_search.empty()) refresh_text_index_search(std::string(*t.stale_search.begin()));
  // The first index holding a record for the node answers, with the node's ordinal in that index.
  for (const auto& [name, index] : t.search) {
    auto it = index.ordinals.find(id);
    if (it != index.ordinals.end()) return std::make_pair(&index, it->second);
  }
  return std::nullopt;
}

std::vector<std::pair<NodeId, double>> Database::bm25_search(std::string_view field,
                                                             std::string_view query,
                                                             uint64_t top_k) const {
  const Bm25Index* index = bm25_index(field);
  if (index == nullptr || top_k == 0) return {};
  // The limit is clamped to what `size_t` can hold, which matters only where it is narrower than
  // 64 bits.
  Bm25Ranked ranked = index->top_k(query, static_cast<size_t>(std::min<uint64_t>(top_k, SIZE_MAX)));
  // Ids that are no longer nodes are taken out after the ranking, so fewer than `top_k` hits may
  // come back: 10 asked for and 2 of them gone leaves 8.
  std::erase_if(ranked, [&](const auto& hit) { return !contains_node(hit.first); });
  return ranked;
}

void Database::text_upkeep(NodeId id, std::string_view old_collection,
                           std::optional<std::string_view> old_text, std::string_view new_collection,
                           std::optional<std::string_view> new_text) {
  // A write never builds an index here. It queues the node, marks indexes stale, or corrects an
  // entry in place, and leaves the builds to the readers. A missing `old_text` is taken as a new
  // node, a missing `new_text` as one that holds nothing any more.
  if (!text_ || text_->empty()) return;
  TextIndexes& t = *text_;
  // A new node waits for the trigram indexes' next reader.
  if (!old_text && !t.gin.empty()) t.gin_new_nodes.push_back(id);
  // The members of every index that is not stale, read once per text.
  std::vector<std::string_view> names;
  for (const auto& entry : t.bm25)
    if (t.stale_bm25.count(entry.first) == 0) names.push_back(entry.first);
  // The trigram fields are needed only when an older text is replaced or removed; a new node was
  // just queued and its members are read later.
  if (old_text) {
    for (const auto& entry : t.gin)
      if (t.stale_gin.count(entry.first) == 0) names.push_back(entry.first);
  }
  json::Object now, before;
  if (!names.empty() && new_text) now = payload_field_values(*this, *new_text, names);
  if (!names.empty() && old_text) before = payload_field_values(*this, *old_text, names);
  auto text_of = [](const json::Object& members, const std::string& field) -> const std::string* {
    auto it = members.find(field);
    return it != members.end() && it->second.is_string() ? &it->second.as_string() : nullptr;
  };
  for (auto& [field, index] : t.bm25) {
    if (t.stale_bm25.count(field) != 0) continue;
    // Text the node no longer holds is forgotten in place; new text needs
    // a rebuild.
    if (text_of(now, field)) {
      // The old and new strings are not compared, so writing the same text again also marks the
      // index stale.
      t.stale_bm25.insert(field);
    } else if (text_of(before, field)) {
      index.remove_document(id);
    }
  }
  if (old_text) {
    for (auto& [field, index] : t.gin) {
      if (t.stale_gin.count(field) != 0) continue;
      // Either side is enough: text that came, changed or went all need the rebuild, while a write
      // that has no string in this field before or after leaves the index alone.
      if (text_of(now, field) || text_of(before, field)) t.stale_gin.insert(field);
    }
  }
  if (!t.gist.empty()) {
    std::map<std::string, std::vector<std::pair<uint64_t, std::string>>> leaves;
    if (new_text) {
      if (auto value = json::parse(*new_text); value.ok()) flatten_json_strings(*value, "", leaves, id);
    }
    for (auto& [path, index] : t.gist) {
      auto at = leaves.find(path);
      // No leaf under this path means the node loses its entry. A removed node, or a new text that
      // does not parse, has no leaves at all and so leaves every path.
      if (at == leaves.end()) {
        index.signatures.erase(id);
        continue;
      }
      TrigramSignature sig{0, 0};
      for (const auto& leaf : at->second) {
        TrigramSignature s = text_signature(leaf.second);
        sig[0] |= s[0];
        sig[1] |= s[1];
      }
      // The signature is assigned, not merged into the old one, so bits that came only from the
      // former strings disappear.
      index.signatures[id] = sig;
    }
  }
  // Both collections are marked because a node that moves changes the members of each. An empty
  // name or a collection without a declaration is passed over.
  for (std::string_view c : {old_collection, new_collection}) {
    if (!c.empty() && t.search_declarations.find(c) != t.search_declarations.end() &&
        t.stale_search.find(c) == t.stale_search.end())
      t.stale_search.insert(std::string(c));
  }
}

// ---- Text index files.

namespace {

// The names of every index of a kind, built or only marked stale (a
// declaration replayed from the log is built by its first reader).
template <typename Map>
std::vector<std::string> index_names(const Map& built, const std::set<std::string, std::less<>>& stale) {
  // The names are copied out because the callers go on to read each index, and such a read can
  // change both the map and the stale set walked here.
  std::vector<std::string> names;
  for (const auto& entry : built) names.push_back(entry.first);
  for (const std::string& name : stale)
    if (built.count(name) == 0) names.push_back(name);
  return names;
}

}  // namespace

Result<std::string> Database::gin_file_bytes() const {
  std::vector<const GinIndex*> indexes;
  if (text_) {
    for (const std::string& name : index_names(text_->gin, text_->stale_gin))
      if (const GinIndex* index = gin_index(name)) indexes.push_back(index);
  }
  return gin_file::encode(indexes);
}

Result<std::string> Database::search_file_bytes() const {
  std::vector<search_file::NamedIndex> indexes;
  if (text_) {
    // Each stale index once: a build that could not read a payload stays
    // stale.
    std::set<std::string, std::less<>> stale = text_->stale_search;
    // The walk is over the copy, since each refresh erases from, and may insert into, the set it
    // was taken from.
    for (const std::string& name : stale) refresh_text_index_search(name);
    for (const auto& [name, index] : text_->search) indexes.emplace_back(name, &index);
  }
  return search_file::encode(indexes);
}

Result<std::optional<std::string>> Database::bm25_file_bytes() const {
  // With no index built or marked the result is none, whereas the two functions above encode an
  // empty list in that case.
  if (!text_ || (text_->bm25.empty() && text_->stale_bm25.empty())) return std::optional<std::string>();
  std::vector<const Bm25Index*> indexes;
  for (const std::string& name : index_names(text_->bm25, text_->stale_bm25))
    if (const Bm25Index* index = bm25_index(name)) indexes.push_back(index);
  QD_ASSIGN_OR_RETURN(std::string bytes, bm25_file::encode(indexes));
  return std::optional<std::string>(std::move(bytes));
}

namespace {

// Whether every id of a loaded index is a node of the database, each once:
// an index written before a node went is stale, and so is a damaged one.
bool ids_are_live_nodes(const Database& db, const std::vector<uint64_t>& ids) {
  std::unordered_set<uint64_t> seen;
  seen.reserve(ids.size());
  for (uint64_t id : ids)
    if (!db.contains_node(id) || !seen.insert(id).second) return false;
  return true;
}

// Whether a loaded search index holds exactly the collection's members:
// its build gives every member a record.
bool holds_the_members(const Database& db, const std::string& collection, const SearchIndex& index) {
  // A collection without a member list matches only an index without records.
  std::optional<std::vector<NodeId>> members = db.collection_members(seahash(collection));
  if (!members) return index.ids.empty();
  // `ordinals` is keyed by id, so a repeated id leaves it shorter than `ids`. For members 1, 2, 3
  // and ids 1, 2, 2 it has two entries and the index is refused. With distinct ids and equal
  // counts, finding each id among the members proves the two sets equal.
  if (members->size() != index.ids.size() || index.ordinals.size() != index.ids.size()) return false;
  std::unordered_set<NodeId> wanted(members->begin(), members->end());
  return std::all_of(index.ids.begin(), index.ids.end(), [&](uint64_t id) { return wanted.count(id) != 0; });
}

}  // namespace

// Takes all declared indexes from the file or none: every check runs on the decoded copy, and the
// database changes only after the last one passed.
bool Database::load_gin_file_bytes(std::string_view bytes, const std::vector<std::string>& declared) {
  Result<std::vector<GinIndex>> sections = gin_file::decode(bytes);
  if (!sections.ok()) return false;
  std::map<std::string, GinIndex> loaded;
  for (GinIndex& index : *sections) {
    if (std::find(declared.begin(), declared.end(), index.field_name) == declared.end()) continue;
    // The name is copied first, because moving the index into the map takes its `field_name`
    // along.
    std::string name = index.field_name;
    loaded.insert_or_assign(std::move(name), std::move(index));
  }
  for (const std::string& field : declared)
    if (loaded.count(field) == 0) return false;
  for (const auto& [name, index] : loaded)
    if (!ids_are_live_nodes(*this, index.ids)) return false;
  TextIndexes& t = text_indexes();
  for (auto& [name, index] : loaded) {
    t.stale_gin.erase(name);
    t.gin.insert_or_assign(name, std::move(index));
    note_index_in_schemas("gin", name, schema::kGinBuildVersion);
  }
  return true;
}

bool Database::load_search_file_bytes(std::string_view bytes) {
  auto sections = search_file::decode(bytes);
  if (!sections.ok()) return false;
  TextIndexes& t = text_indexes();
  std::map<std::string, SearchIndex> loaded;
  for (auto& [name, index] : *sections) {
    // A section counts only if its fields equal the last declared list, the one a build would use.
    auto decl = t.search_declarations.find(name);
    if (decl == t.search_declarations.end() || decl->second.empty() || decl->second.back() != index.fields)
      continue;
    loaded.insert_or_assign(name, std::move(index));
  }
  // A section skipped above shows up here: with [title, body] declared and a file holding [title],
  // the collection is not in `loaded` and the whole file is refused.
  for (const auto& [name, lists] : t.search_declarations)
    if (!lists.empty() && loaded.count(name) == 0) return false;
  for (const auto& [name, index] : loaded)
    if (!holds_the_members(*this, name, index)) return false;
  for (auto& [name, index] : loaded) {
    // The loaded index matches the declaration and the members, so an earlier stale mark is
    // lifted; otherwise the next reader would build it again.
    t.stale_search.erase(name);
    t.search.insert_or_assign(name, std::move(index));
  }
  return true;
}

}  // namespace quendal
