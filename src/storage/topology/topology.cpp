// The topology read from its file images (see topology.h).
#include "storage/topology/topology.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "common/byte_io.h"
#include "common/hash.h"
#include "common/json_reader.h"
#include "common/utf8.h"

namespace quendal {
namespace {

std::string join(const std::string& dir, std::string_view name) {
  // An empty `dir` leaves the bare name, a relative path; "data" and "data/" both give
  // "data/nodes.bin".
  std::string path = dir;
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path += name;
  return path;
}

// Reads errno at the moment of the call, so it has to run before anything else can overwrite
// errno.
Error system_error() { return make_error(std::strerror(errno)); }

using PathOf = std::function<std::string(std::string_view)>;

// The image a missing file reads as: its header and a zero count, with
// the one offset of an empty table where the layout has one.
std::string empty_image(TopoFile file) {
  std::string out = topo_header(file);
  put_le(out, 0, 8);
  // An empty table still has count + 1 = 1 offset, which is both the first (the end of the table)
  // and the last (the end of the file). Both are kEntryTableAt + 8 here, so check_lengths accepts
  // the image like any real one.
  if (file != TopoFile::Spatial) put_le(out, kEntryTableAt + 8, 8);
  return out;
}

// Drops topo_u64's success flag, so it is meant for positions already known to lie inside the
// image. For the fixed-size records check_lengths settles that, as long as the index is below the
// count.
uint64_t u64_at(std::string_view image, uint64_t at) {
  uint64_t v = 0;
  topo_u64(image, at, v);
  return v;
}

}  // namespace

Result<Topology> Topology::open(TopologyImages images) {
  // Presence is noted before the bytes are moved and replaced: afterwards a missing file and a
  // file with no entries look the same.
  const bool has_spatial = images.spatial.has_value();
  const bool has_edgemeta = images.edgemeta.has_value();
  auto optional_image = [](std::optional<std::string>& bytes, TopoFile file) {
    return FileImage(bytes ? std::move(*bytes) : empty_image(file));
  };
  // The initializers are matched to the members of Images by position, and all nine have the same
  // type. A changed order here or in the struct would still compile and put bytes under the wrong
  // file.
  Images im{FileImage(std::move(images.nodes)),
            FileImage(std::move(images.adj_fwd)),
            FileImage(std::move(images.adj_rev)),
            FileImage(std::move(images.idx)),
            FileImage(std::move(images.slugs)),
            FileImage(std::move(images.dict)),
            optional_image(images.spatial, TopoFile::Spatial),
            optional_image(images.edgemeta, TopoFile::EdgeMeta),
            optional_image(images.collections, TopoFile::Collections)};
  return open_images(std::move(im), has_spatial, has_edgemeta);
}

namespace {

Result<FileImage> map_required(const PathOf& path_of, TopoFile file, FileImage::Use use) {
  QD_ASSIGN_OR_RETURN(std::optional<FileImage> image, FileImage::map(path_of(topo_file_name(file)), use));
  if (!image) {
    // The map call succeeded and reported absence as an empty optional, so errno may hold
    // anything. It is set here to give system_error() the usual "not found" text.
    errno = ENOENT;
    return system_error();
  }
  return std::move(*image);
}

// Only an empty optional counts as absence; any other mapping failure is returned to the caller.
// `present` keeps the distinction that the substituted empty image would hide.
Result<FileImage> map_optional(const PathOf& path_of, TopoFile file, FileImage::Use use, bool& present) {
  QD_ASSIGN_OR_RETURN(std::optional<FileImage> image, FileImage::map(path_of(topo_file_name(file)), use));
  present = image.has_value();
  if (!image) return FileImage(empty_image(file));
  return std::move(*image);
}

}  // namespace

Result<Topology> Topology::map_files(const std::string& directory) {
  return map_files([&](std::string_view name) { return join(directory, name); }, FileImage::Use::Lookups);
}

Result<Topology> Topology::map_files(const PathOf& path_of, FileImage::Use use) {
  Images im;
  // The mapping order decides which file is reported when several are missing, since the first
  // failure returns.
  QD_ASSIGN_OR_RETURN(im.nodes, map_required(path_of, TopoFile::Nodes, use));
  QD_ASSIGN_OR_RETURN(im.adj_fwd, map_required(path_of, TopoFile::AdjFwd, use));
  QD_ASSIGN_OR_RETURN(im.adj_rev, map_required(path_of, TopoFile::AdjRev, use));
  QD_ASSIGN_OR_RETURN(im.idx, map_required(path_of, TopoFile::Idx, use));
  QD_ASSIGN_OR_RETURN(im.slugs, map_required(path_of, TopoFile::Slugs, use));
  QD_ASSIGN_OR_RETURN(im.dict, map_required(path_of, TopoFile::Dict, use));
  bool has_spatial = false, has_edgemeta = false, has_collections = false;  // the last is not kept
  QD_ASSIGN_OR_RETURN(im.spatial, map_optional(path_of, TopoFile::Spatial, use, has_spatial));
  QD_ASSIGN_OR_RETURN(im.edgemeta, map_optional(path_of, TopoFile::EdgeMeta, use, has_edgemeta));
  QD_ASSIGN_OR_RETURN(im.collections, map_optional(path_of, TopoFile::Collections, use, has_collections));
  return open_images(std::move(im), has_spatial, has_edgemeta);
}

// Both ways of opening, bytes in memory and mapped files, meet here, so they get the same checks
// in the same order. The steps depend on each other: headers first, then dict.bin, then the
// lengths, and the fences last because they need a checked node count.
Result<Topology> Topology::open_images(Images images, bool has_spatial, bool has_edgemeta) {
  QD_TRY(check_topo_header(TopoFile::Nodes, images.nodes.bytes()));
  QD_TRY(check_topo_header(TopoFile::AdjFwd, images.adj_fwd.bytes()));
  QD_TRY(check_topo_header(TopoFile::AdjRev, images.adj_rev.bytes()));
  QD_TRY(check_topo_header(TopoFile::Idx, images.idx.bytes()));
  QD_TRY(check_topo_header(TopoFile::Slugs, images.slugs.bytes()));
  QD_TRY(check_topo_header(TopoFile::Dict, images.dict.bytes()));
  Topology t;
  // The images move into the Topology before any decoding, because decode_dict and check_lengths
  // read them through the member.
  t.images_ = std::move(images);
  QD_TRY(t.decode_dict());
  const Images& im = t.images_;
  QD_TRY(check_topo_header(TopoFile::Collections, im.collections.bytes()));
  t.has_edgemeta_ = has_edgemeta;
  QD_TRY(check_topo_header(TopoFile::EdgeMeta, im.edgemeta.bytes()));
  t.has_spatial_ = has_spatial;
  QD_TRY(check_topo_header(TopoFile::Spatial, im.spatial.bytes()));
  QD_TRY(t.check_lengths());

  // The hash is taken from the decoded name, after invalid UTF-8 was replaced. Later indexes
  // overwrite earlier ones under the same hash.
  for (uint32_t c = 0; c < t.collection_names_.size(); ++c) t.collection_map_[seahash(t.collection_names_[c])] = c;
  // Rounds up so that a last, partial block gets its fence too: 600 pairs give (600 + 255) / 256 =
  // 3 fences, for pairs 0, 256 and 512.
  t.fences_.reserve((t.n_ + kFenceStride - 1) / kFenceStride);
  for (uint64_t k = 0; k < t.n_; k += kFenceStride)
    t.fences_.push_back(u64_at(im.idx.bytes(), kTopoBodyAt + kIdxPairSize * k));
  // Reading the fence keys touched every page of a mapped idx.bin; give
  // them back, a lookup maps the one block it reads again.
  im.idx.drop_resident();
  return t;
}

void Topology::drop_resident() const {
  const Images& im = images_;
  for (const FileImage* image : {&im.nodes, &im.adj_fwd, &im.adj_rev, &im.idx, &im.slugs, &im.dict, &im.spatial,
                                 &im.edgemeta, &im.collections})
    image->drop_resident();
}

// After the header come two lists, collection names and then edge type names, each a 32-bit count
// followed by names with a 16-bit length. The position of a name is the index that records and
// edges refer to, so no name may be skipped or reordered.
Status Topology::decode_dict() {
  ByteReader r(images_.dict.bytes().substr(kTopoHeaderSize));
  for (std::vector<std::string>* names : {&collection_names_, &type_names_}) {
    uint32_t count = 0;
    // Each name takes at least its two length bytes, so a count that could not fit in the
    // remaining bytes is refused before reserve() allocates for it.
    if (!r.le(&count) || !r.fits(count, 2)) return topo_damaged(TopoFile::Dict);
    names->reserve(count);
    for (uint32_t k = 0; k < count; ++k) {
      uint16_t length = 0;
      std::string_view bytes;
      if (!r.le(&length) || !r.take(length, &bytes)) return topo_damaged(TopoFile::Dict);
      names->push_back(utf8_lossy(bytes));
    }
  }

  // Runs parallel to type_names_, so one type id indexes both lists; adjacency_next then needs no
  // hashing per edge.
  type_hashes_.reserve(type_names_.size());
  for (const std::string& name : type_names_) type_hashes_.push_back(seahash(name));
  return {};
}

Status Topology::check_lengths() {
  const std::string_view nodes = images_.nodes.bytes(), idx = images_.idx.bytes(), slugs_image = images_.slugs.bytes();
  const std::string_view collections = images_.collections.bytes(), edgemeta = images_.edgemeta.bytes();
  const std::string_view spatial = images_.spatial.bytes();
  nodes_version_ = topo_version(nodes);
  // Records below the current version have no NodeId field and are 8 bytes shorter.
  const uint64_t record = nodes_version_ < kTopoVersion ? kNodeRecordSizeV1 : kNodeRecordSize;
  // The division comes before the product because record * n_ can wrap: with 32-byte records a
  // count of 2^59 gives 2^64, which is 0, and a file of 24 bytes would seem to match. Reading the
  // count first also ensures that the subtraction cannot go below zero.
  if (!topo_u64(nodes, kTopoCountAt, n_) || n_ > (nodes.size() - kTopoBodyAt) / record ||
      nodes.size() != kTopoBodyAt + record * n_)
    return topo_damaged(TopoFile::Nodes);
  for (TopoFile f : {TopoFile::AdjFwd, TopoFile::AdjRev}) {
    const std::string_view image = adjacency_image(f == TopoFile::AdjFwd ? Direction::Out : Direction::In);
    uint64_t count = 0;
    // The adjacency tables are later indexed with n_, not with a count of their own, so both
    // counts must equal that of nodes.bin.
    if (!topo_u64(image, kTopoCountAt, count) || count != n_ || !offset_table_fits(image, kBlockTableAt, n_))
      return topo_damaged(f);
  }
  uint64_t pairs = 0;
  if (!topo_u64(idx, kTopoCountAt, pairs) || pairs != n_ || idx.size() != kTopoBodyAt + kIdxPairSize * n_)
    return topo_damaged(TopoFile::Idx);
  uint64_t slugs = 0;
  if (!topo_u64(slugs_image, kTopoCountAt, slugs) || slugs != n_ || !offset_table_fits(slugs_image, kEntryTableAt, n_))
    return topo_damaged(TopoFile::Slugs);
  // This count is kept apart from the number of names in dict.bin; the two need not agree, which
  // is why the collection lookups test an index against collection_entries_ as well.
  if (!topo_u64(collections, kTopoCountAt, collection_entries_) ||
      !offset_table_fits(collections, kEntryTableAt, collection_entries_))
    return topo_damaged(TopoFile::Collections);
  if (!topo_u64(edgemeta, kTopoCountAt, attribute_count_) || !offset_table_fits(edgemeta, kEntryTableAt, attribute_count_))
    return topo_damaged(TopoFile::EdgeMeta);
  if (!topo_u64(spatial, kTopoCountAt, spatial_count_) ||
      spatial_count_ > (spatial.size() - kTopoBodyAt) / kSpatialRecordSize ||
      spatial.size() != kTopoBodyAt + kSpatialRecordSize * spatial_count_)
    return topo_damaged(TopoFile::Spatial);
  return {};
}

Status Topology::check_blocks(TopoLists* forward) const {
  QD_TRY(check_forward_blocks(forward));
  QD_TRY(check_reverse_blocks());
  return check_entries();
}

// Without `keep` each block is decoded into one scratch list, just to see that it reads. With it
// the entries of all blocks are appended to a single list.
Status Topology::check_adjacency(Direction d, TopoLists* keep) const {
  std::vector<TopoEdge> edges;
  if (keep) {
    keep->entries.clear();
    // `starts` opens with 0 and gains one end per node, n_ + 1 values in all. Blocks of 2, 0 and 3
    // entries give 0, 2, 2, 5, so node 1 has the empty range 2..2.
    keep->starts.assign(1, 0);
    keep->starts.reserve(n_ + 1);
    // Every entry takes at least nine bytes of its block (an upper bound,
    // so the list is never moved; the pages past its end are not touched).
    keep->entries.reserve(adjacency_image(d).size() / 9);
  }
  for (uint64_t i = 0; i < n_; ++i) {
    std::optional<std::string_view> b = block(d, i);
    const bool read = b && (keep ? append_adjacency_block(*b, keep->entries) : read_adjacency_block(*b, edges));
    if (!read) return topo_damaged(d == Direction::Out ? TopoFile::AdjFwd : TopoFile::AdjRev);
    if (keep) keep->starts.push_back(keep->entries.size());
  }
  return {};
}

// Slugs and attribute texts are checked for their offsets only. Whether a slug is UTF-8 or a text
// is JSON is decided by the lookup that reads it.
Status Topology::check_entries() const {
  for (uint64_t i = 0; i < n_; ++i)
    if (!offset_table_entry(images_.slugs.bytes(), kEntryTableAt, n_, i)) return topo_damaged(TopoFile::Slugs);
  std::vector<uint64_t> members;
  for (uint64_t c = 0; c < collection_entries_; ++c) {
    std::optional<std::string_view> e = offset_table_entry(images_.collections.bytes(), kEntryTableAt, collection_entries_, c);
    size_t pos = 0;
    // The packed list must fill its entry exactly; bytes left over count as damage here. Member
    // indexes are not compared with n_, as collection_members leaves out those beyond it.
    if (!e || !read_packed_list(*e, pos, members) || pos != e->size())
      return topo_damaged(TopoFile::Collections);
  }
  for (uint64_t a = 0; a < attribute_count_; ++a)
    if (!attribute_text(a)) return topo_damaged(TopoFile::EdgeMeta);
  return {};
}

std::optional<uint64_t> Topology::find_node(uint64_t id) const {
  const uint64_t m = n_;
  uint64_t lo = 0, hi = m;
  if (!fences_.empty()) {
    // Finds the last fence not above `id`; its block is the only one that can hold the id, given
    // pairs in ascending order. With 600 pairs and an id between fences 1 and 2, p is 2 and the
    // range is 256..512; past the last fence p is 3 and the range is 512..600.
    const uint64_t p = std::upper_bound(fences_.begin(), fences_.end(), id) - fences_.begin();
    // The id is below the smallest one stored.
    if (p == 0) return std::nullopt;
    lo = kFenceStride * (p - 1);
    hi = std::min(m, kFenceStride * p);
  }
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    const uint64_t key = u64_at(images_.idx.bytes(), kTopoBodyAt + kIdxPairSize * mid);
    if (key < id) lo = mid + 1;
    else if (key > id) hi = mid;
    else {
      const uint64_t index = u64_at(images_.idx.bytes(), kTopoBodyAt + kIdxPairSize * mid + 8);
      // The index comes from the file, so it is tested here; a caller gets an index below N or
      // none.
      if (index >= n_) return std::nullopt;
      return index;
    }
  }
  return std::nullopt;
}

std::optional<TopoNodeRecord> Topology::node_record(uint64_t i) const {
  if (i >= n_) return std::nullopt;
  std::string_view image = images_.nodes.bytes();
  TopoNodeRecord r;
  uint64_t at = kTopoBodyAt;
  uint32_t collection = 0, spatial = 0;
  if (nodes_version_ >= kTopoVersion) {
    at += kNodeRecordSize * i;
    topo_u64(image, at, r.id);
    at += 8;
  } else {
    at += kNodeRecordSizeV1 * i;
    // Each read of an old record also reads and hashes the slug, as the id is not stored.
    std::optional<std::string_view> s = slug(i);
    r.id = s ? seahash(*s) : 0;
  }
  // From here on both layouts agree: the newer one only puts the 8-byte NodeId in front, and `at`
  // is already past it.
  topo_u64(image, at, r.payload_offset);
  topo_u32(image, at + 8, r.payload_len);
  topo_u32(image, at + 12, collection);
  topo_u32(image, at + 16, spatial);
  // The cast to signed turns a stored 0xFFFFFFFF into -1, which the later range tests treat as no
  // index.
  r.collection = static_cast<int32_t>(collection);
  r.spatial = static_cast<int32_t>(spatial);
  return r;
}

std::optional<std::string_view> Topology::slug(uint64_t i) const {
  if (i >= n_) return std::nullopt;
  std::optional<std::string_view> bytes = offset_table_entry(images_.slugs.bytes(), kEntryTableAt, n_, i);
  // Tested at each lookup, since opening does not read the slugs. The view returned points into
  // the image and lives as long as it.
  if (!bytes || !valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

std::optional<uint64_t> Topology::node_id(uint64_t i) const {
  if (i >= n_) return std::nullopt;
  // Reads just the id field: node 3 of a version-2 file has it at 24 + 32 * 3 = 120. Unlike
  // node_record, which puts 0 for an unreadable slug, the path below returns none.
  if (nodes_version_ >= kTopoVersion) return u64_at(images_.nodes.bytes(), kTopoBodyAt + kNodeRecordSize * i);
  std::optional<std::string_view> s = slug(i);
  if (!s) return std::nullopt;
  return seahash(*s);
}

std::optional<TopoSpatial> Topology::node_spatial(uint64_t i) const {
  std::optional<TopoNodeRecord> r = node_record(i);
  return r ? record_spatial(*r) : std::nullopt;
}

std::optional<TopoSpatial> Topology::record_spatial(const TopoNodeRecord& r) const {
  // The sign is tested before the cast, and an index beyond spatial.bin counts as no summary.
  if (r.spatial < 0 || static_cast<uint64_t>(r.spatial) >= spatial_count_) return std::nullopt;
  TopoSpatial out;
  const uint64_t at = kTopoBodyAt + kSpatialRecordSize * static_cast<uint64_t>(r.spatial);
  // The stored 64 bits are taken as the double's own representation, not converted from an integer
  // value.
  for (size_t k = 0; k < out.size(); ++k) out[k] = std::bit_cast<double>(u64_at(images_.spatial.bytes(), at + 8 * k));
  return out;
}

std::optional<uint32_t> Topology::collection_index(uint64_t collection_hash) const {
  const uint32_t* c = collection_map_.find(collection_hash);
  if (!c) return std::nullopt;
  return *c;
}

std::optional<std::vector<uint64_t>> Topology::collection_members(uint64_t collection_hash) const {
  std::optional<uint32_t> c = collection_index(collection_hash);
  if (!c || *c >= collection_entries_) return std::nullopt;
  std::vector<uint64_t> out;
  std::optional<std::string_view> e = offset_table_entry(images_.collections.bytes(), kEntryTableAt, collection_entries_, *c);
  std::vector<uint64_t> indexes;
  size_t pos = 0;
  if (!e || !read_packed_list(*e, pos, indexes)) return std::nullopt;
  out.reserve(indexes.size());
  // The entry lists node indexes, not ids. With N = 5, the indexes 0, 7, 2 give the ids of nodes 0
  // and 2, in that order, so the result can be shorter than collection_size says.
  for (uint64_t i : indexes)
    if (std::optional<uint64_t> id = node_id(i)) out.push_back(*id);
  return out;
}

std::optional<uint64_t> Topology::collection_size(uint64_t collection_hash) const {
  std::optional<uint32_t> c = collection_index(collection_hash);
  if (!c || *c >= collection_entries_) return std::nullopt;
  std::optional<std::string_view> e = offset_table_entry(images_.collections.bytes(), kEntryTableAt, collection_entries_, *c);
  size_t pos = 0;
  uint64_t n = 0;
  // A packed list starts with its count, so one LEB128 number is enough, whatever the length of
  // the list.
  if (!e || !read_leb128(*e, pos, n)) return std::nullopt;
  return n;
}

std::optional<std::string_view> Topology::block(Direction d, uint64_t i) const {
  return offset_table_entry(adjacency_image(d), kBlockTableAt, n_, i);
}

std::vector<TopoEdge> Topology::neighbors(Direction direction, uint64_t i) const {
  std::vector<TopoEdge> out;
  if (i >= n_) return out;
  std::optional<std::string_view> b = block(direction, i);
  // A block that fails midway may have left some entries in `out`; they are cleared so that a
  // caller never sees part of a list.
  if (!b || !read_adjacency_block(*b, out)) out.clear();
  return out;
}

std::optional<TopoAdjacent> Topology::adjacency_next(TopoCursor& cursor) const {
  while (cursor.next < cursor.entries.size()) {
    // The cursor moves on before the entry is judged, so a skipped entry is not met again by the
    // next call. Type ids and peers are indexes into this topology, so a cursor belongs with the
    // object that made it.
    const TopoEdge& e = cursor.entries[cursor.next++];
    if (e.type_id >= type_hashes_.size()) continue;
    std::optional<uint64_t> peer = node_id(e.peer);
    if (!peer) continue;
    return TopoAdjacent{*peer, type_hashes_[e.type_id], e.attribute};
  }
  return std::nullopt;
}

std::optional<std::string_view> Topology::collection_name(int64_t index) const {
  if (index < 0 || static_cast<uint64_t>(index) >= collection_names_.size()) return std::nullopt;
  // The view points into collection_names_, which does not change after opening, so it must not
  // outlive the Topology.
  return collection_names_[static_cast<size_t>(index)];
}

std::optional<std::string_view> Topology::attribute_text(uint64_t a) const {
  return offset_table_entry(images_.edgemeta.bytes(), kEntryTableAt, attribute_count_, a);
}

std::optional<json::Object> Topology::edge_attributes(uint64_t a) const {
  // The nesting bound of every document taken from outside.
  constexpr int kMaxDepth = 512;
  std::optional<std::string_view> text = attribute_text(a);
  if (!text) return std::nullopt;
  Result<json::Value> value = json::parse(*text, kMaxDepth);
  // An empty object is reported as none, so callers have a single form of "no attributes" to
  // handle.
  if (!value.ok() || !value->is_object() || value->as_object().empty()) return std::nullopt;
  return std::move(value->as_object());
}

}  // namespace quendal
