// Batch arguments made of tuples of str: the (key, json) pairs of put_many
// and the (from, to, edge_type) triples of link_many. The whole batch is
// converted before anything is written, so one bad item means nothing is
// stored.
#pragma once

#include <Python.h>

#include <cstddef>
#include <string_view>
#include <vector>

#include "py_ref.h"

namespace quendal::py {

// The texts of a batch, `width` per item in item order. The views point
// into the str objects, which the held item references keep alive.
struct TextTuples {
  size_t width = 0;
  std::vector<PyRef> items;
  std::vector<std::string_view> texts;

  size_t size() const { return items.size(); }
  std::string_view at(size_t item, size_t member) const { return texts[item * width + member]; }
};

// Converts `value`: not a str, a sequence, whose items (taken by iterating
// it) are tuples of exactly `width` str members. A refusal raises TypeError
// prefixed with "argument '<name>': " and returns false.
bool extract_text_tuples(PyObject* value, const char* name, size_t width, TextTuples& out);

}  // namespace quendal::py
