// Signatures and the path flattener of the gist index.
#include "text_index/gist_index.h"

#include "text_index/gin_index.h"

namespace quendal {
namespace {

void set_bits(TrigramSignature& sig, const std::vector<std::string>& grams) {
  for (const std::string& g : grams) {
    // Key 166 gives bit 70, which is bit 6 of the second word. Both signature functions pass
    // through here, so texts and patterns agree on the bit of a trigram.
    uint32_t bit = trigram_key(g) % 96;
    sig[bit / 64] |= uint64_t{1} << (bit % 64);
  }
}

}  // namespace

TrigramSignature text_signature(std::string_view text) {
  TrigramSignature sig{0, 0};
  set_bits(sig, trigrams(text));
  return sig;
}

TrigramSignature pattern_signature(std::string_view pattern) {
  TrigramSignature sig{0, 0};
  // A pattern without trigrams leaves both words zero, which signature_covers accepts for every
  // node.
  set_bits(sig, like_pattern_trigrams(pattern));
  return sig;
}

void flatten_json_strings(const json::Value& value, const std::string& path,
                          std::map<std::string, std::vector<std::pair<uint64_t, std::string>>>& out,
                          uint64_t node) {
  if (value.is_string()) {
    // For {"a":[{"b":"x"}]} the path is "a[0].b". A key "a.b" and a nested a, b share one path, so
    // a node can appear there more than once. Numbers, booleans and nulls add nothing.
    out[path.empty() ? "<root>" : path].emplace_back(node, value.as_string());
  } else if (value.is_array()) {
    const json::Array& items = value.as_array();
    for (size_t i = 0; i < items.size(); ++i)
      flatten_json_strings(items[i], path + "[" + std::to_string(i) + "]", out, node);
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.as_object())
      flatten_json_strings(member, path.empty() ? key : path + "." + key, out, node);
  }
}

}  // namespace quendal
