// How failures cross into Python. Errors of the core carry their display
// text and become IOError (the interpreter's OSError) with that text as the
// only argument. A FatalError, or any other C++ exception that reaches the
// binding, becomes the panic exception: a class of the binding's own derived
// from BaseException, so that `except Exception` does not swallow a failure
// after which the database's state is not known. Type errors of argument
// extraction get the "argument 'NAME': " prefix here too.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

#include "common/result.h"
#include "py_ref.h"

namespace quendal::py {

// The panic exception class, made on first use and kept for the life of the
// process. It is deliberately not an attribute of the module.
PyObject* panic_type();

void raise_io_error(std::string_view message);
inline void raise_error(const Error& error) { raise_io_error(error.message); }
void raise_panic(std::string_view message);

// Inside a catch block: raises the Python exception for the C++ exception
// being handled.
void raise_from_exception();

// The name of an object's type, as error messages show it ("int", "DB").
std::string type_name(PyObject* object);

// The pending exception, taken out and normalised, with its traceback
// attached to the value; all three null when none was pending.
struct FetchedError {
  PyRef type, value, traceback;
};
FetchedError fetch_error();

// TypeError "'<type of value>' object cannot be converted to '<expected>'".
void raise_wrong_type(PyObject* value, const char* expected);

// When the pending exception is a TypeError, replaces it by one whose
// message is "argument '<name>': " followed by the old message. Any other
// exception is left as it is. Returns false, for `return` chaining.
bool prefix_argument_error(const char* name);

// A new str from UTF-8 text; bytes that are not UTF-8 become U+FFFD.
PyObject* text_to_str(std::string_view text);

// Runs one call of the binding: any C++ exception becomes its Python
// exception, and a null result without a pending exception becomes the
// SystemError the interpreter expects.
template <typename Body>
PyObject* guarded(Body&& body) {
  PyObject* result;
  try {
    result = body();
  } catch (...) {
    raise_from_exception();
    return nullptr;
  }
  if (result == nullptr && !PyErr_Occurred())
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
  return result;
}

}  // namespace quendal::py
