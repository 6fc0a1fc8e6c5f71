// OrdinalSet over CRoaring's C interface.
#include "common/ordinal_set.h"

#include <roaring/roaring.h>

#include <new>
#include <utility>

#include "common/roaring_format.h"

namespace quendal {
namespace {

roaring_bitmap_t* checked(roaring_bitmap_t* r) {
  if (r == nullptr) throw std::bad_alloc();
  return r;
}

// Our writers never emit run containers, but a file may hold them. The
// library's conversion of a run container to an array or bitmap writes
// out of bounds for a run that ends at the last value of its 16-bit block
// (reached by serialize_to, which drops run compression). So a decoded
// set with runs is rebuilt from its values, which enumerates runs soundly
// and leaves only array and bitmap containers in memory.
bool has_run_cookie(std::string_view bytes) {
  return bytes.size() >= 2 &&
         (static_cast<uint8_t>(bytes[0]) | static_cast<uint8_t>(bytes[1]) << 8) == roaring_format::kCookieRuns;
}

}  // namespace

OrdinalSet::OrdinalSet() : r_(checked(roaring_bitmap_create())) {}
OrdinalSet::~OrdinalSet() {
  if (r_ != nullptr) roaring_bitmap_free(r_);
}
OrdinalSet::OrdinalSet(const OrdinalSet& other) : r_(checked(roaring_bitmap_copy(other.r_))) {}
OrdinalSet& OrdinalSet::operator=(const OrdinalSet& other) {
  if (this != &other) {
    roaring_bitmap_t* copy = checked(roaring_bitmap_copy(other.r_));
    roaring_bitmap_free(r_);
    r_ = copy;
  }
  return *this;
}
OrdinalSet::OrdinalSet(OrdinalSet&& other) noexcept : r_(std::exchange(other.r_, nullptr)) {}
OrdinalSet& OrdinalSet::operator=(OrdinalSet&& other) noexcept {
  std::swap(r_, other.r_);
  return *this;
}

OrdinalSet OrdinalSet::of_sorted(const std::vector<uint32_t>& sorted) {
  OrdinalSet s;
  roaring_bitmap_add_many(s.r_, sorted.size(), sorted.data());
  return s;
}

std::optional<OrdinalSet> OrdinalSet::decode(std::string_view bytes) {
  auto length = roaring_format::check_portable(bytes);
  if (!length) return std::nullopt;
  roaring_bitmap_t* r = roaring_bitmap_portable_deserialize_safe(bytes.data(), *length);
  if (r == nullptr) return std::nullopt;
  OrdinalSet s;
  roaring_bitmap_free(s.r_);
  s.r_ = r;
  if (has_run_cookie(bytes)) s = of_sorted(s.values());
  return s;
}

void OrdinalSet::add(uint32_t ordinal) { roaring_bitmap_add(r_, ordinal); }
bool OrdinalSet::contains(uint32_t ordinal) const { return roaring_bitmap_contains(r_, ordinal); }
bool OrdinalSet::empty() const { return roaring_bitmap_is_empty(r_); }
uint64_t OrdinalSet::size() const { return roaring_bitmap_get_cardinality(r_); }
void OrdinalSet::intersect(const OrdinalSet& other) { roaring_bitmap_and_inplace(r_, other.r_); }
void OrdinalSet::unite(const OrdinalSet& other) { roaring_bitmap_or_inplace(r_, other.r_); }
bool OrdinalSet::operator==(const OrdinalSet& other) const {
  return roaring_bitmap_equals(r_, other.r_);
}

std::vector<uint32_t> OrdinalSet::values() const {
  std::vector<uint32_t> out(size());
  roaring_bitmap_to_uint32_array(r_, out.data());
  return out;
}

void OrdinalSet::serialize_to(std::string& out) const {
  roaring_bitmap_remove_run_compression(r_);
  size_t at = out.size();
  out.resize(at + roaring_bitmap_portable_size_in_bytes(r_));
  roaring_bitmap_portable_serialize(r_, out.data() + at);
}

std::string OrdinalSet::serialize() const {
  std::string out;
  serialize_to(out);
  return out;
}

size_t OrdinalSet::memory_bytes() const { return roaring_bitmap_size_in_bytes(r_); }

}  // namespace quendal
