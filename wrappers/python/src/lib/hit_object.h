// The result classes Hit (one result row: a slug and an optional JSON text)
// and EdgeHit (one listed edge: two slugs, a type and the attributes, each
// optional). Both are made only by the binding, are immutable, and stay
// valid after the DB that made them is closed.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>

namespace quendal::py {

struct HitValue {
  std::string slug;
  std::optional<std::string> payload;  // compact JSON text
};

struct EdgeHitValue {
  std::optional<std::string> from_slug;
  std::optional<std::string> to_slug;
  std::optional<std::string> edge_type;
  std::optional<std::string> meta_json;
};

// The type objects, made on first use; null with the panic exception set
// when one cannot be made.
PyTypeObject* hit_type();
PyTypeObject* edge_hit_type();

// New objects with a free borrow counter; null with the panic exception set
// when the object cannot be allocated.
PyObject* make_hit(HitValue value);
PyObject* make_edge_hit(EdgeHitValue value);

}  // namespace quendal::py
