// manifest.json: the list of objects a publisher put under a key prefix,
// each with its name, size and checksum (the CRC-32 of zlib). The remote
// open reads it first; the size of payloads.bin bounds every payload read,
// whether gin.bin and search.bin are listed with a body decides whether
// they are fetched, and every object fetched whole is checked against its
// entry (check_listed) before it is used. The system never writes a
// manifest.
//
// Format: one JSON value, white space around it allowed, as an object
//   {"version": u32, "generation": u64, "segments": [Segment...],
//    "created_unix": u64}
// with members in any order (others skipped, none twice, all four
// required), or as the array [version, generation, segments, created_unix].
// A Segment is {"name": string, "size": u64, "crc32": u32} or
// [name, size, crc32]. Integers are plain: no sign, fraction or exponent,
// within their type. The text is outside input: it is read by the bounded
// pull reader and nothing in it is trusted beyond these rules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quendal::remote {

inline constexpr const char* kManifestName = "manifest.json";

struct Segment {
  std::string name;
  uint64_t size = 0;
  uint32_t crc32 = 0;
};

struct Manifest {
  uint32_t version = 0;
  uint64_t generation = 0;
  std::vector<Segment> segments;
  uint64_t created_unix = 0;
};

// The manifest of the bytes of manifest.json, or the reader's error text
// (which names the key concerned, or "struct Manifest", "struct Segment"
// and their element counts, and the position).
Result<Manifest> deserialize_manifest(std::string_view bytes);

// The first segment named exactly `name`; null when none is.
const Segment* find_segment(const Manifest& manifest, std::string_view name);

// The size of payloads.bin as listed; 0 when the manifest does not list it.
uint64_t payload_object_size(const Manifest& manifest);

// Checks the bytes fetched for the object `name` against the manifest's
// first entry of that name: "remote object <name> is damaged: <n> bytes
// where manifest.json lists <m>", or the same with "crc32 <x> where
// manifest.json lists <y>". An object the manifest does not list passes.
Status check_listed(const Manifest& manifest, std::string_view name, std::string_view bytes);

// The text of an object whose length differs from its entry.
std::string listed_size_error(std::string_view name, uint64_t size, uint64_t listed);

// Whether some segment named exactly gin.bin (search.bin) has more than
// the 12 bytes of an empty file: only then is the object fetched.
bool manifest_lists_gin(const Manifest& manifest);
bool manifest_lists_search(const Manifest& manifest);

}  // namespace quendal::remote
