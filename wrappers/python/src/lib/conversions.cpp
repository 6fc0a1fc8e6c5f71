// Parameter and result conversions (see conversions.h).
#include "conversions.h"

#include <cmath>

#include "common/json_writer.h"
#include "arguments.h"
#include "errors.h"

namespace quendal::py {

namespace {

void refuse_param() {
  PyErr_SetString(PyExc_TypeError, "parameter must be str, int, float, bool, None, or list[float]");
}

// The float try (also the test of each item of a sequence): a float, an
// object with __float__ or __index__, an int too large for 64 bits.
bool as_double(PyObject* value, double& out) {
  double number = PyFloat_AsDouble(value);
  if (number == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  out = number;
  return true;
}

json::Value finite_or_null(double number) {
  if (!std::isfinite(number)) return json::Value(nullptr);
  return json::Value(number);
}

// A sequence (not str) of numbers as an array of 32-bit floats widened back
// to 64 bits: what a vector field stores, so that a query compares the
// numbers it will find there.
bool as_float_array(PyObject* value, json::Value& out) {
  if (!PySequence_Check(value) || PyUnicode_Check(value)) return false;
  PyRef iterator = PyRef::steal(PyObject_GetIter(value));
  if (!iterator) {
    PyErr_Clear();
    return false;
  }
  json::Array items;
  while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
    double number;
    if (!as_double(item.get(), number)) return false;
    // IEEE narrowing: out of range gives an infinity, which becomes null.
    items.push_back(finite_or_null(static_cast<double>(static_cast<float>(number))));
  }
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  out = json::Value(std::move(items));
  return true;
}

template <typename Item, typename Convert>
PyObject* to_list(const std::vector<Item>& items, Convert&& convert) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < items.size(); ++i) {
    PyObject* element = convert(items[i]);
    if (element == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), element);  // steals
  }
  return list.release();
}

template <typename Value, typename Make>
PyObject* objects_to_list(std::vector<Value>& values, Make make) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) {
    PyErr_Clear();
    raise_panic("failed to allocate a result list");
    return nullptr;
  }
  for (size_t i = 0; i < values.size(); ++i) {
    PyObject* element = make(std::move(values[i]));
    if (element == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), element);
  }
  return list.release();
}

}  // namespace

bool extract_params(PyObject* value, std::optional<std::vector<PyRef>>& out) {
  out.reset();
  if (value == nullptr || value == Py_None) return true;
  size_t length = 0;
  PyRef iterator = PyRef::steal(sequence_iterator(
      value, "params", "a str is not taken as a sequence of parameters; pass a list, e.g. [text]", length));
  if (!iterator) return false;
  std::vector<PyRef> items;
  items.reserve(length);
  while (PyObject* item = PyIter_Next(iterator.get())) items.push_back(PyRef::steal(item));
  if (PyErr_Occurred()) return prefix_argument_error("params");
  out = std::move(items);
  return true;
}

namespace {

// A str's UTF-8 text; false (the error cleared) when it has none.
bool str_param(PyObject* value, json::Value& out) {
  Py_ssize_t length = 0;
  if (const char* utf8 = PyUnicode_AsUTF8AndSize(value, &length)) {
    out = json::Value(std::string(utf8, static_cast<size_t>(length)));
    return true;
  }
  PyErr_Clear();
  return false;
}

// An int (or an object with __index__) within the signed or the unsigned
// 64-bit range, as the JSON integer a document holds: from 2^63 to
// 2^64 - 1 an unsigned one. False (the error cleared) for any other
// value, an int outside both ranges included, which the float try takes.
bool integer_param(PyObject* value, json::Value& out) {
  long long integer = PyLong_AsLongLong(value);
  if (integer != -1 || !PyErr_Occurred()) {
    out = json::Value(integer);
    return true;
  }
  const bool overflow = PyErr_ExceptionMatches(PyExc_OverflowError);
  PyErr_Clear();
  if (!overflow) return false;
  PyRef index = PyRef::steal(PyNumber_Index(value));
  if (!index) {
    PyErr_Clear();
    return false;
  }
  unsigned long long unsigned_integer = PyLong_AsUnsignedLongLong(index.get());
  if (unsigned_integer == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  out = json::Value(unsigned_integer);
  return true;
}

}  // namespace

bool convert_param(PyObject* value, json::Value& out) {
  // A plain str, the common parameter, is taken first: the integer probe
  // below would raise (and format) a TypeError for it only to clear it.
  if (PyUnicode_CheckExact(value)) {
    if (str_param(value, out)) return true;
    refuse_param();
    return false;
  }
  if (PyBool_Check(value)) {
    out = json::Value(value == Py_True);
    return true;
  }
  if (integer_param(value, out)) return true;
  double number;
  if (as_double(value, number)) {
    out = finite_or_null(number);
    return true;
  }
  if (PyUnicode_Check(value)) {
    if (str_param(value, out)) return true;
  } else if (value == Py_None) {
    out = json::Value(nullptr);
    return true;
  } else if (as_float_array(value, out)) {
    return true;
  }
  refuse_param();
  return false;
}

bool convert_params(const std::vector<PyRef>& items, std::vector<json::Value>& out) {
  out.clear();
  out.reserve(items.size());
  for (const PyRef& item : items) {
    json::Value value;
    if (!convert_param(item.get(), value)) return false;
    out.push_back(std::move(value));
  }
  return true;
}

HitValue hit_from_row(std::string key, const json::Value* value) {
  HitValue hit{std::move(key), std::nullopt};
  if (value != nullptr) hit.payload = json::to_string(*value);
  return hit;
}

EdgeHitValue edge_hit_from_row(std::optional<std::string> from_slug,
                               std::optional<std::string> to_slug,
                               std::optional<std::string> edge_type, const json::Value* meta) {
  EdgeHitValue hit{std::move(from_slug), std::move(to_slug), std::move(edge_type), std::nullopt};
  if (meta != nullptr) hit.meta_json = json::to_string(*meta);
  return hit;
}

PyObject* hits_to_list(std::vector<HitValue> hits) { return objects_to_list(hits, make_hit); }

PyObject* edge_hits_to_list(std::vector<EdgeHitValue> hits) {
  return objects_to_list(hits, make_edge_hit);
}

PyObject* strings_to_list(const std::vector<std::string>& texts) {
  return to_list(texts, [](const std::string& text) { return text_to_str(text); });
}

PyObject* triples_to_list(const std::vector<std::array<std::string, 3>>& triples) {
  return to_list(triples, [](const std::array<std::string, 3>& triple) -> PyObject* {
    PyRef a = PyRef::steal(text_to_str(triple[0]));
    PyRef b = PyRef::steal(text_to_str(triple[1]));
    PyRef c = PyRef::steal(text_to_str(triple[2]));
    if (!a || !b || !c) return nullptr;
    return PyTuple_Pack(3, a.get(), b.get(), c.get());
  });
}

PyObject* scores_to_list(const std::vector<std::pair<std::string, double>>& scores) {
  return to_list(scores, [](const std::pair<std::string, double>& score) -> PyObject* {
    PyRef key = PyRef::steal(text_to_str(score.first));
    PyRef number = PyRef::steal(PyFloat_FromDouble(score.second));
    if (!key || !number) return nullptr;
    return PyTuple_Pack(2, key.get(), number.get());
  });
}

PyObject* floats_to_list(std::span<const float> values) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < values.size(); ++i) {
    PyObject* number = PyFloat_FromDouble(static_cast<double>(values[i]));
    if (number == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), number);
  }
  return list.release();
}

}  // namespace quendal::py
