// Number accessors, member lookup and structural equality of JSON values.
#include "common/json_value.h"

#include <algorithm>
#include <stdexcept>

namespace quendal::json {

// A signed value is returned as it is, while an unsigned one passes only up to INT64_MAX:
// 9223372036854775807 converts and 9223372036854775808 gives none. Floats give none, even 1.0.
std::optional<int64_t> Value::as_i64() const {
  switch (kind()) {
    case Kind::Int: return std::get<int64_t>(v_);
    case Kind::UInt: {
      uint64_t u = std::get<uint64_t>(v_);
      if (u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u);
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

// Needs no range check, because the Value constructors use the signed form only for negative
// numbers: Value(5) is already held as unsigned, and -1 gives none.
std::optional<uint64_t> Value::as_u64() const {
  if (kind() == Kind::UInt) return std::get<uint64_t>(v_);
  return std::nullopt;
}

std::optional<double> Value::as_f64() const {
  switch (kind()) {
    case Kind::Int: return static_cast<double>(std::get<int64_t>(v_));
    // Integers beyond 2^53 may round here: 9007199254740993 becomes 9007199254740992.
    case Kind::UInt: return static_cast<double>(std::get<uint64_t>(v_));
    case Kind::Float: return std::get<double>(v_);
    default: return std::nullopt;
  }
}

const Value* Value::find(std::string_view key) const {
  if (kind() != Kind::Object) return nullptr;
  const Object& o = std::get<Object>(v_);
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

// The variants must hold the same alternative before their contents are compared. Objects compare
// as member sequences, so equality relies on both being sorted.
bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

Object::Object(std::initializer_list<value_type> members) {
  for (const auto& m : members) append_unsorted(m.first, m.second);
  seal();
}

// Binary search for the first member whose name is not less than key. It needs sorted members, so
// every lookup or keyed insertion after append_unsorted must wait for seal.
Object::iterator Object::lower_bound(std::string_view key) {
  return std::lower_bound(members_.begin(), members_.end(), key,
                          [](const value_type& m, std::string_view k) { return std::string_view(m.first) < k; });
}

Object::iterator Object::find(std::string_view key) {
  auto it = lower_bound(key);
  return it != members_.end() && it->first == key ? it : members_.end();
}

Object::const_iterator Object::find(std::string_view key) const {
  // The other overload only searches, so casting away const here modifies nothing.
  return const_cast<Object*>(this)->find(key);
}

Value& Object::operator[](std::string_view key) {
  auto it = lower_bound(key);
  // Inserting at the lower bound keeps the order. The iterator is reassigned because the insertion
  // may reallocate the vector.
  if (it == members_.end() || it->first != key) it = members_.emplace(it, std::string(key), Value());
  return it->second;
}

const Value& Object::at(std::string_view key) const {
  auto it = find(key);
  if (it == members_.end()) throw std::out_of_range("json object has no member " + std::string(key));
  return it->second;
}

std::pair<Object::iterator, bool> Object::insert_or_assign(std::string key, Value v) {
  auto it = lower_bound(key);
  if (it != members_.end() && it->first == key) {
    it->second = std::move(v);
    return {it, false};
  }
  return {members_.emplace(it, std::move(key), std::move(v)), true};
}

// When the name exists, the stored value stays and v is discarded, unlike insert_or_assign.
std::pair<Object::iterator, bool> Object::emplace(std::string key, Value v) {
  auto it = lower_bound(key);
  if (it != members_.end() && it->first == key) return {it, false};
  return {members_.emplace(it, std::move(key), std::move(v)), true};
}

std::pair<Object::iterator, bool> Object::insert(value_type member) {
  return emplace(std::move(member.first), std::move(member.second));
}

size_t Object::erase(std::string_view key) {
  auto it = find(key);
  if (it == members_.end()) return 0;
  members_.erase(it);
  return 1;
}

void Object::append_unsorted(std::string key, Value v) { members_.emplace_back(std::move(key), std::move(v)); }

void Object::seal() {
  // True for a pair that is equal or descending, so adjacent_find reaching the end means the
  // members are already sorted without repeats.
  auto strictly_ascending = [](const value_type& a, const value_type& b) { return !(a.first < b.first); };
  if (std::adjacent_find(members_.begin(), members_.end(), strictly_ascending) == members_.end()) return;
  // Stable, so among repeated names the last appended stays last; then
  // each run of equal names keeps only its last member.
  auto by_name = [](const value_type& a, const value_type& b) { return a.first < b.first; };
  if (members_.size() <= 24) {
    // Insertion sort: stable, and cheapest for the small objects of
    // ordinary documents.
    for (size_t i = 1; i < members_.size(); ++i) {
      if (!by_name(members_[i], members_[i - 1])) continue;
      value_type m = std::move(members_[i]);
      size_t j = i;
      // The strict comparison stops at an equal name, which keeps repeats in append order.
      for (; j > 0 && by_name(m, members_[j - 1]); --j) members_[j] = std::move(members_[j - 1]);
      members_[j] = std::move(m);
    }
  } else {
    std::stable_sort(members_.begin(), members_.end(), by_name);
  }
  auto out = members_.begin();
  for (auto it = members_.begin(); it != members_.end(); ++it) {
    auto next = it + 1;
    if (next != members_.end() && next->first == it->first) continue;
    // Closes the gaps left by skipped repeats: a=1, b=2, b=3, c=4 keeps a, moves b=3 into slot 1
    // and c into slot 2, and leaves slot 3 to erase. The test avoids moving a member onto itself.
    if (out != it) *out = std::move(*it);
    ++out;
  }
  members_.erase(out, members_.end());
}

}  // namespace quendal::json
