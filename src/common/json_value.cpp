// Number accessors, member lookup and structural equality of JSON values.
#include "common/json_value.h"

namespace quendal::json {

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

std::optional<uint64_t> Value::as_u64() const {
  if (kind() == Kind::UInt) return std::get<uint64_t>(v_);
  return std::nullopt;
}

std::optional<double> Value::as_f64() const {
  switch (kind()) {
    case Kind::Int: return static_cast<double>(std::get<int64_t>(v_));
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

bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

}  // namespace quendal::json
