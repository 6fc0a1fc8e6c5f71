// A set of record ordinals (u32) as a compressed Roaring bitmap: the
// posting sets of the search and GIN indexes. The library's type is only
// forward-declared here so that users of the indexes do not pull in its
// headers. Serialization is the published portable form, written without
// run containers; decoding checks the bytes first (roaring_format.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct roaring_bitmap_s;

namespace quendal {

class OrdinalSet {
 public:
  OrdinalSet();
  ~OrdinalSet();
  OrdinalSet(const OrdinalSet& other);
  OrdinalSet& operator=(const OrdinalSet& other);
  OrdinalSet(OrdinalSet&& other) noexcept;
  OrdinalSet& operator=(OrdinalSet&& other) noexcept;

  // Requires: `sorted` ascending.
  static OrdinalSet of_sorted(const std::vector<uint32_t>& sorted);
  // The bitmap serialized at the start of `bytes`, or nullopt when the
  // bytes are not a sound portable bitmap.
  static std::optional<OrdinalSet> decode(std::string_view bytes);

  void add(uint32_t ordinal);
  bool contains(uint32_t ordinal) const;
  bool empty() const;
  uint64_t size() const;
  void intersect(const OrdinalSet& other);
  void unite(const OrdinalSet& other);
  std::vector<uint32_t> values() const;
  bool operator==(const OrdinalSet& other) const;

  // Appends the portable serialization, without run containers.
  void serialize_to(std::string& out) const;
  std::string serialize() const;
  size_t memory_bytes() const;

 private:
  roaring_bitmap_s* r_;
};

}  // namespace quendal
