// The trigram signature (gist) index: per JSON path of a text leaf, each
// node's 96-bit signature, bit (FNV-1a key of a trigram) mod 96 set for
// every trigram of its text there (several texts under one path OR their
// signatures together). A pattern's signature is built the same way from
// its trigrams; a node whose signature lacks a bit of it cannot match, so
// the nodes holding every bit are a superset of the matches, which the
// LIKE step confirms on the current payloads. Signatures are cheap to
// recompute, so writes keep them current node by node.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/json_value.h"

namespace quendal {

using TrigramSignature = std::array<uint64_t, 2>;

// Bits of the trigrams of a value (padded, as the GIN index takes them).
TrigramSignature text_signature(std::string_view text);
// Bits of the trigrams of a LIKE pattern; all zero when it has none.
TrigramSignature pattern_signature(std::string_view pattern);
inline bool signature_covers(const TrigramSignature& node, const TrigramSignature& pattern) {
  return (node[0] & pattern[0]) == pattern[0] && (node[1] & pattern[1]) == pattern[1];
}

// Appends (node, text) under the path of every string leaf of `value`:
// members under "parent.key" (the key alone at the top), array elements
// under "parent[i]", a top-level string under "<root>".
void flatten_json_strings(const json::Value& value, const std::string& path,
                          std::map<std::string, std::vector<std::pair<uint64_t, std::string>>>& out,
                          uint64_t node);

struct GistIndex {
  std::unordered_map<uint64_t, TrigramSignature> signatures;
};

}  // namespace quendal
