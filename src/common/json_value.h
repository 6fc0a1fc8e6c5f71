// The JSON value type shared by every subsystem. Integers and floats are
// kept apart (1 and 1.0 are different values), and objects hold their
// members in ascending byte order of their names, so every value written
// back lists its keys sorted. Non-negative integers are always held as
// unsigned and negative ones as signed, so one number has one form.
//
// An object is a sorted vector of members rather than a node-based map: a
// parsed document costs one allocation per object instead of one per
// member, which is most of the reader's speed. Its interface is the subset
// of std::map the code base uses; inserting a new member shifts the later
// ones, so references into an object do not survive an insertion.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quendal::json {

class Value;
using Array = std::vector<Value>;

class Object {
 public:
  using value_type = std::pair<std::string, Value>;
  using Members = std::vector<value_type>;
  using iterator = Members::iterator;
  using const_iterator = Members::const_iterator;

  Object() = default;
  Object(std::initializer_list<value_type> members);

  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;
  size_t size() const;
  bool empty() const;
  void clear();
  void reserve(size_t n);

  iterator find(std::string_view key);
  const_iterator find(std::string_view key) const;
  bool contains(std::string_view key) const;
  size_t count(std::string_view key) const { return contains(key) ? 1 : 0; }
  // The member's value, inserted as null when absent.
  Value& operator[](std::string_view key);
  const Value& at(std::string_view key) const;
  std::pair<iterator, bool> insert_or_assign(std::string key, Value v);
  // Insert only when the key is absent.
  std::pair<iterator, bool> emplace(std::string key, Value v);
  std::pair<iterator, bool> try_emplace(std::string key, Value v);
  std::pair<iterator, bool> insert(value_type member);
  size_t erase(std::string_view key);
  iterator erase(const_iterator it);

  // Bulk building: append members in any order, then `seal` sorts them
  // and keeps the last of any repeated name.
  void append_unsorted(std::string key, Value v);
  void seal();

  friend bool operator==(const Object& a, const Object& b);

 private:
  iterator lower_bound(std::string_view key);
  Members members_;
};

enum class Kind : uint8_t { Null, Bool, Int, UInt, Float, String, Array, Object };

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : Value(static_cast<long long>(i)) {}
  Value(long i) : Value(static_cast<long long>(i)) {}
  Value(long long i) {
    if (i >= 0) v_ = static_cast<uint64_t>(i);
    else v_ = static_cast<int64_t>(i);
  }
  Value(unsigned u) : v_(static_cast<uint64_t>(u)) {}
  Value(unsigned long u) : v_(static_cast<uint64_t>(u)) {}
  Value(unsigned long long u) : v_(static_cast<uint64_t>(u)) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const { auto k = kind(); return k == Kind::Int || k == Kind::UInt || k == Kind::Float; }
  bool is_integer() const { return kind() == Kind::Int || kind() == Kind::UInt; }
  bool is_float() const { return kind() == Kind::Float; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Accessors with a precondition on the kind.
  bool as_bool() const { return std::get<bool>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // Numbers: an integer that fits the asked type, or none.
  std::optional<int64_t> as_i64() const;
  std::optional<uint64_t> as_u64() const;
  // Any number as a 64-bit float; none for every other kind.
  std::optional<double> as_f64() const;

  // The member of an object, or null when this is no object or lacks it.
  const Value* find(std::string_view key) const;

  // Structural equality: numbers compare by kind and value (1 != 1.0,
  // floats by ==, so NaN never equals itself), objects member by member.
  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Array, Object> v_;
};

// Object members that need Value complete.
inline Object::iterator Object::begin() { return members_.begin(); }
inline Object::iterator Object::end() { return members_.end(); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }
inline size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline void Object::clear() { members_.clear(); }
inline void Object::reserve(size_t n) { members_.reserve(n); }
inline bool Object::contains(std::string_view key) const { return find(key) != end(); }
inline Object::iterator Object::erase(const_iterator it) { return members_.erase(it); }
inline std::pair<Object::iterator, bool> Object::try_emplace(std::string key, Value v) {
  return emplace(std::move(key), std::move(v));
}
inline bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

}  // namespace quendal::json
