// Parameter and result conversions (see conversions.h).
#include "conversions.h"

#include <cmath>
#include <string>

#include "common/json_writer.h"
#include "arguments.h"
#include "errors.h"

namespace quendal::py {

namespace {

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

constexpr const char* kParamRefused = "parameter must be str, int, float, bool, None, or list[float]";

// What the failed tries of one parameter leave behind. An exception that
// is no Exception (KeyboardInterrupt, SystemExit) stops the conversion and
// propagates as itself. Any other is taken out, and the first one that the
// value's own code raised (a method of a protocol its type defines, not
// the interpreter's report that the method is missing), preferring one
// that is no TypeError, is kept as the __cause__ of the refusal, so that
// its text shows in the traceback.
class TryErrors {
 public:
  // After a failed try, with an exception pending. `raised_by_value` says
  // whether the exception came from the value's own code; it is asked
  // after the exception is taken out, since a lookup may clear it. False
  // when the conversion must stop with that exception.
  template <typename Owned>
  bool absorb(Owned raised_by_value) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
    const bool type_error = PyErr_ExceptionMatches(PyExc_TypeError);
    FetchedError error = fetch_error();
    // A TypeError is how a method says "not this kind"; any other error
    // says more, and takes the place of a kept TypeError.
    const bool better = !cause_ || (cause_is_type_error_ && !type_error);
    if (better && raised_by_value()) {
      cause_ = std::move(error.value);
      cause_is_type_error_ = type_error;
    }
    PyErr_Clear();  // what the question itself left
    return true;
  }

  // Raises the TypeError of a refused parameter, chained to the kept cause.
  bool refuse(const std::string& message) {
    PyErr_SetString(PyExc_TypeError, message.c_str());
    if (!cause_) return false;
    FetchedError refusal = fetch_error();
    if (refusal.value) PyException_SetCause(refusal.value.get(), cause_.release());  // steals
    PyErr_Restore(refusal.type.release(), refusal.value.release(), refusal.traceback.release());
    return false;
  }

 private:
  PyRef cause_;
  bool cause_is_type_error_ = false;
};

enum class Try { Taken, NotThis, Stop };

// Whose code raised: the value's own always, or the value's only when its
// type defines the protocol the try used.
enum class Raiser { Value, IndexProtocol, FloatProtocol };

// The float conversion takes __float__, then __index__.
bool has_float_protocol(PyObject* value) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
  return PyObject_HasAttrString(type, "__float__") == 1 || PyIndex_Check(value);
}

Try failed(TryErrors& errors, PyObject* value, Raiser raiser) {
  auto raised_by_value = [&] {
    switch (raiser) {
      case Raiser::Value: return true;
      case Raiser::IndexProtocol: return PyIndex_Check(value) == 1;
      case Raiser::FloatProtocol: return has_float_protocol(value);
    }
    return false;
  };
  return errors.absorb(raised_by_value) ? Try::NotThis : Try::Stop;
}

// A str's UTF-8 text (a str with lone surrogates has none).
Try str_param(PyObject* value, json::Value& out, TryErrors& errors) {
  Py_ssize_t length = 0;
  if (const char* utf8 = PyUnicode_AsUTF8AndSize(value, &length)) {
    out = json::Value(std::string(utf8, static_cast<size_t>(length)));
    return Try::Taken;
  }
  return failed(errors, value, Raiser::Value);
}

// An int (or an object with __index__) within the signed or the unsigned
// 64-bit range, as the JSON integer a document holds: from 2^63 to
// 2^64 - 1 an unsigned one. An int outside both ranges is left to the
// float try.
Try integer_param(PyObject* value, json::Value& out, TryErrors& errors) {
  long long integer = PyLong_AsLongLong(value);
  if (integer != -1 || !PyErr_Occurred()) {
    out = json::Value(integer);
    return Try::Taken;
  }
  if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return failed(errors, value, Raiser::IndexProtocol);
  PyErr_Clear();
  PyRef index = PyRef::steal(PyNumber_Index(value));
  if (!index) return failed(errors, value, Raiser::Value);
  unsigned long long unsigned_integer = PyLong_AsUnsignedLongLong(index.get());
  if (unsigned_integer == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return failed(errors, value, Raiser::Value);
    PyErr_Clear();
    return Try::NotThis;
  }
  out = json::Value(unsigned_integer);
  return Try::Taken;
}

// The float try (also the test of each item of a sequence): a float, an
// object with __float__ or __index__, an int too large for 64 bits.
Try as_double(PyObject* value, double& out, TryErrors& errors) {
  double number = PyFloat_AsDouble(value);
  if (number == -1.0 && PyErr_Occurred()) return failed(errors, value, Raiser::FloatProtocol);
  out = number;
  return Try::Taken;
}

json::Value finite_or_null(double number) {
  if (!std::isfinite(number)) return json::Value(nullptr);
  return json::Value(number);
}

// A sequence (not str) of numbers as an array of 32-bit floats widened back
// to 64 bits: what a vector field stores, so that a query compares the
// numbers it will find there.
Try as_float_array(PyObject* value, json::Value& out, TryErrors& errors) {
  if (!PySequence_Check(value) || PyUnicode_Check(value)) return Try::NotThis;
  PyRef iterator = PyRef::steal(PyObject_GetIter(value));
  if (!iterator) return failed(errors, value, Raiser::Value);
  json::Array items;
  while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
    double number;
    if (Try got = as_double(item.get(), number, errors); got != Try::Taken) return got;
    // IEEE narrowing: out of range gives an infinity, which becomes null.
    items.push_back(finite_or_null(static_cast<double>(static_cast<float>(number))));
  }
  if (PyErr_Occurred()) return failed(errors, value, Raiser::Value);
  out = json::Value(std::move(items));
  return Try::Taken;
}

// Bytes are a sequence of small ints to the interpreter, but no caller
// means a vector by them.
bool is_bytes_like(PyObject* value) {
  return PyBytes_Check(value) || PyByteArray_Check(value) ||
         PyObject_TypeCheck(value, &PyMemoryView_Type);
}

// NumPy's boolean scalar (numpy.bool_, named numpy.bool since NumPy 2), or
// a subclass: told by name, so that NumPy need not be imported. Its float
// conversion would otherwise make it 1.0.
bool is_numpy_bool(PyObject* value) {
  PyRef mro = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__mro__"));
  if (!mro || !PyTuple_Check(mro.get())) {
    PyErr_Clear();
    return false;
  }
  for (Py_ssize_t i = 0; i < PyTuple_Size(mro.get()); ++i) {
    PyObject* type = PyTuple_GetItem(mro.get(), i);
    PyRef module = PyRef::steal(PyObject_GetAttrString(type, "__module__"));
    PyRef name = PyRef::steal(PyObject_GetAttrString(type, "__name__"));
    if (!module || !name) {
      PyErr_Clear();
      continue;
    }
    if (PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0 &&
        (PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
         PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0))
      return true;
  }
  return false;
}

Try bool_param(PyObject* value, json::Value& out, TryErrors& errors) {
  int truth = PyObject_IsTrue(value);
  if (truth < 0) return failed(errors, value, Raiser::Value);
  out = json::Value(truth == 1);
  return Try::Taken;
}

// The tries after the exact str and bool, in order; the first that takes
// the value or stops the conversion ends them.
Try other_param(PyObject* value, json::Value& out, TryErrors& errors) {
  if (!PyLong_Check(value) && !PyFloat_Check(value) && value != Py_None) {
    if (is_bytes_like(value)) return Try::NotThis;
    if (is_numpy_bool(value)) return bool_param(value, out, errors);
  }
  if (Try got = integer_param(value, out, errors); got != Try::NotThis) return got;
  double number;
  if (Try got = as_double(value, number, errors); got != Try::NotThis) {
    if (got == Try::Taken) out = finite_or_null(number);
    return got;
  }
  if (PyUnicode_Check(value)) return str_param(value, out, errors);
  if (value == Py_None) {
    out = json::Value(nullptr);
    return Try::Taken;
  }
  return as_float_array(value, out, errors);
}

}  // namespace

bool convert_param(PyObject* value, json::Value& out) {
  TryErrors errors;
  Try got;
  // A plain str, the common parameter, is taken first: the integer probe
  // would raise (and format) a TypeError for it only to clear it.
  if (PyUnicode_CheckExact(value)) {
    got = str_param(value, out, errors);
  } else if (PyBool_Check(value)) {
    out = json::Value(value == Py_True);
    got = Try::Taken;
  } else {
    got = other_param(value, out, errors);
  }
  if (got == Try::Taken) return true;
  if (got == Try::Stop) return false;
  if (is_bytes_like(value)) return errors.refuse(std::string(kParamRefused) + ", not " + type_name(value));
  return errors.refuse(kParamRefused);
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
