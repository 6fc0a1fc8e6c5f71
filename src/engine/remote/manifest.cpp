// Reading manifest.json over the pull reader and the shared record fields.
#include "engine/remote/manifest.h"

#include <array>

#include "common/hash.h"
#include "common/json_fields.h"
#include "common/json_reader.h"

namespace quendal::remote {
namespace {

using json_fields::read_record;
using json_fields::read_unsigned_exact;

// Parses the manifest text in one pass and answers questions about the listed objects.
// deserialize_manifest drives the reader; read_record passes a member index to a callback, which
// casts it to an enumerator and reads the value into the matching field, descending through
// read_segments for the list. The later lookups scan that list in file order: size and checksum
// checks go through find_segment and see the first entry of a name, while the gin.bin and
// search.bin tests consider every entry.
enum class SegmentMember : size_t { Name, Size, Crc32 };
// Must keep the order of SegmentMember, since the index into this array is cast to the enumerator:
// "size" at 1 is SegmentMember::Size. Reordering one alone would read values into the wrong
// fields.
constexpr std::array<std::string_view, 3> kSegmentMembers = {"name", "size", "crc32"};
enum class ManifestMember : size_t { Version, Generation, Segments, CreatedUnix };
constexpr std::array<std::string_view, 4> kManifestMembers = {"version", "generation", "segments",
                                                              "created_unix"};

// A file lists few objects; the index files of a database of many
// collections stay far below this bound of nesting.
constexpr int kManifestMaxDepth = 64;

// Every size in a segment is bounded by the integer rules alone: a
// segment's name and numbers are only compared, never used to allocate.
Status read_segment(json::Reader& r, Segment& out) {
  return read_record(r, "struct Segment", kSegmentMembers, [&](size_t i) -> Status {
    switch (static_cast<SegmentMember>(i)) {
      case SegmentMember::Name: return json_fields::read_string_into(r, out.name);
      case SegmentMember::Size: {
        QD_ASSIGN_OR_RETURN(out.size, read_unsigned_exact(r, 64, "u64"));
        return {};
      }
      case SegmentMember::Crc32: {
        QD_ASSIGN_OR_RETURN(uint64_t crc, read_unsigned_exact(r, 32, "u32"));
        // Loses nothing, because the read above was limited to 32 bits.
        out.crc32 = static_cast<uint32_t>(crc);
        return {};
      }
    }
    return {};
  });
}

Status read_segments(json::Reader& r, std::vector<Segment>& out) {
  return json_fields::read_sequence(r, [&]() -> Status {
    // A fresh Segment for each element, appended only once it is read in full. Repeated names are
    // kept, in file order.
    Segment segment;
    QD_TRY(read_segment(r, segment));
    out.push_back(std::move(segment));
    return {};
  });
}

Status read_manifest_member(json::Reader& r, size_t i, Manifest& out) {
  switch (static_cast<ManifestMember>(i)) {
    case ManifestMember::Version: {
      QD_ASSIGN_OR_RETURN(uint64_t version, read_unsigned_exact(r, 32, "u32"));
      out.version = static_cast<uint32_t>(version);
      return {};
    }
    case ManifestMember::Generation: {
      QD_ASSIGN_OR_RETURN(out.generation, read_unsigned_exact(r, 64, "u64"));
      return {};
    }
    case ManifestMember::Segments: return read_segments(r, out.segments);
    case ManifestMember::CreatedUnix: {
      QD_ASSIGN_OR_RETURN(out.created_unix, read_unsigned_exact(r, 64, "u64"));
      return {};
    }
  }
  return {};
}

bool lists_with_body(const Manifest& manifest, std::string_view name) {
  // Goes on past a match that is too short: with gin.bin listed at 12 and then at 40 bytes the
  // result is true, although find_segment returns the 12-byte entry.
  for (const Segment& segment : manifest.segments)
    if (segment.name == name && segment.size > 12) return true;
  return false;
}

}  // namespace

Result<Manifest> deserialize_manifest(std::string_view bytes) {
  json::Reader r(bytes, kManifestMaxDepth);
  if (r.peek() < 0) return r.peek_error("EOF while parsing a value");
  Manifest manifest;
  QD_TRY(read_record(r, "struct Manifest", kManifestMembers,
                     [&](size_t i) { return read_manifest_member(r, i, manifest); }));
  // Without this, text following the closing bracket of the record would go unnoticed.
  QD_TRY(r.finish());
  return manifest;
}

// The result points into manifest.segments, so it is valid only while the manifest lives and that
// vector is unchanged.
const Segment* find_segment(const Manifest& manifest, std::string_view name) {
  for (const Segment& segment : manifest.segments)
    if (segment.name == name) return &segment;
  return nullptr;
}

uint64_t payload_object_size(const Manifest& manifest) {
  const Segment* payloads = find_segment(manifest, "payloads.bin");
  // A listed size of 0 and a missing entry look the same to the caller.
  return payloads ? payloads->size : 0;
}

std::string listed_size_error(std::string_view name, uint64_t size, uint64_t listed) {
  return "remote object " + std::string(name) + " is damaged: " + std::to_string(size) +
         " bytes where manifest.json lists " + std::to_string(listed);
}

Status check_listed(const Manifest& manifest, std::string_view name, std::string_view bytes) {
  const Segment* listed = find_segment(manifest, name);
  if (!listed) return {};
  // The length goes first: 90 bytes where 100 are listed fail here, without a checksum pass over
  // the data.
  if (bytes.size() != listed->size) return make_error(listed_size_error(name, bytes.size(), listed->size));
  uint32_t crc = crc32(bytes);
  if (crc != listed->crc32)
    return make_error("remote object " + std::string(name) + " is damaged: crc32 " + std::to_string(crc) +
                      " where manifest.json lists " + std::to_string(listed->crc32));
  return {};
}

bool manifest_lists_gin(const Manifest& manifest) { return lists_with_body(manifest, "gin.bin"); }

bool manifest_lists_search(const Manifest& manifest) {
  return lists_with_body(manifest, "search.bin");
}

}  // namespace quendal::remote
