// Conversion of batches of str tuples (see text_tuples.h).
#include "text_tuples.h"

#include <string>

#include "arguments.h"
#include "errors.h"

namespace quendal::py {

// Flattens an iterable of str tuples into one array of UTF-8 views, checking each tuple's type,
// length and members on the way. The first bad item ends the conversion with false, and `out` may
// then hold part of the batch.
bool extract_text_tuples(PyObject* value, const char* name, size_t width, TextTuples& out) {
  out = TextTuples{width, {}, {}};
  size_t length = 0;
  PyRef iterator = PyRef::steal(
      sequence_iterator(value, name, "a str is not taken as a sequence; pass a list of tuples", length));
  if (!iterator) return false;
  // `length` just sizes the buffers; the iterator decides how many items are read.
  out.items.reserve(length);
  out.texts.reserve(length * width);
  while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
    if (!PyTuple_Check(item.get())) {
      raise_wrong_type(item.get(), "PyTuple");
      return prefix_argument_error(name);
    }
    Py_ssize_t size = PyTuple_Size(item.get());
    if (size != static_cast<Py_ssize_t>(width)) {
      std::string message = "expected tuple of length " + std::to_string(width) +
                            ", but got tuple of length " + std::to_string(size);
      PyErr_SetString(PyExc_TypeError, message.c_str());
      return prefix_argument_error(name);
    }
    for (size_t i = 0; i < width; ++i) {
      PyObject* member = PyTuple_GetItem(item.get(), static_cast<Py_ssize_t>(i));
      if (!PyUnicode_Check(member)) {
        raise_wrong_type(member, "PyString");
        return prefix_argument_error(name);
      }
      Py_ssize_t bytes = 0;
      const char* utf8 = PyUnicode_AsUTF8AndSize(member, &bytes);
      // A lone surrogate fails here with UnicodeEncodeError, which is no TypeError and so keeps
      // its message unprefixed.
      if (utf8 == nullptr) return prefix_argument_error(name);
      out.texts.emplace_back(utf8, static_cast<size_t>(bytes));
    }
    // Keeping the tuple keeps its strs, and so the buffers viewed above, alive.
    out.items.push_back(std::move(item));
  }
  // PyIter_Next returns null both at the end and on failure; a pending exception tells them apart.
  if (PyErr_Occurred()) return prefix_argument_error(name);
  return true;
}

}  // namespace quendal::py
