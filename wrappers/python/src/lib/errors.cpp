// The mapping of failures to Python exceptions (see errors.h).
#include "errors.h"

#include <new>
#include <stdexcept>

#include "py_ref.h"

namespace quendal::py {

namespace {

// Turns C++ failures into pending Python exceptions and rewords exceptions that are already
// pending. raise_text is the last step of the I/O, panic and wrong-type raisers, and
// raise_from_exception chooses between the first two by the C++ type it catches. fetch_error takes
// a pending exception out, so that prefix_argument_error can raise a longer one in its place. The
// panic class is the one piece of shared state.
PyObject* g_panic_type = nullptr;  // made once under the interpreter lock

void raise_text(PyObject* type, std::string_view message) {
  PyRef text = PyRef::steal(text_to_str(message));
  // If the str could not be made, the exception of that failure is pending and stands instead of
  // `type`.
  if (text) PyErr_SetObject(type, text.get());
}

}  // namespace

PyObject* panic_type() {
  // A failed creation leaves the cell null, so the next call tries again.
  if (g_panic_type == nullptr) {
    g_panic_type = PyErr_NewExceptionWithDoc(
        "quendal.PanicException",
        "A fatal failure inside quendal (for example a failed write or sync of the\n"
        "log). It derives from BaseException so that `except Exception` does not\n"
        "hide it; the database is left in whatever state the failed call reached.",
        PyExc_BaseException, nullptr);
  }
  return g_panic_type;
}

void raise_io_error(std::string_view message) { raise_text(PyExc_OSError, message); }

void raise_panic(std::string_view message) {
  PyObject* type = panic_type();
  if (type == nullptr) return;  // its creation left an exception pending
  raise_text(type, message);
}

void raise_from_exception() {
  try {
    // Rethrows the exception being handled to sort it by type; with none in flight this ends the
    // process.
    throw;
  } catch (const Error& error) {
    raise_io_error(error.message);
  } catch (const std::bad_alloc&) {
    // bad_alloc is itself a std::exception, so its handler has to come before the general one.
    raise_panic("out of memory");
  } catch (const std::exception& failure) {
    // FatalError and every other standard exception: the call cannot be
    // trusted to have left sound state behind.
    raise_panic(failure.what());
  } catch (...) {
    raise_panic("unknown C++ exception");
  }
}

std::string type_name(PyObject* object) {
  PyRef name = PyRef::steal(PyObject_GetAttrString(
      reinterpret_cast<PyObject*>(Py_TYPE(object)), "__name__"));
  const char* utf8 = name ? PyUnicode_AsUTF8AndSize(name.get(), nullptr) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    return "?";
  }
  // The buffer belongs to `name`, so the text is copied out before that reference is dropped.
  return utf8;
}

void raise_wrong_type(PyObject* value, const char* expected) {
  std::string message = "'" + type_name(value) + "' object cannot be converted to '" + expected + "'";
  raise_text(PyExc_TypeError, message);
}

FetchedError fetch_error() {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
  return {PyRef::steal(type), PyRef::steal(value), PyRef::steal(traceback)};
}

bool prefix_argument_error(const char* name) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
  // Fetching also clears the pending state, so PyObject_Str below runs with no exception set.
  FetchedError old_error = fetch_error();
  PyObject* value = old_error.value.get();
  PyRef text = PyRef::steal(value ? PyObject_Str(value) : nullptr);
  const char* old = text ? PyUnicode_AsUTF8AndSize(text.get(), nullptr) : nullptr;
  if (old == nullptr) {
    PyErr_Clear();
    old = "";
  }
  // For name "key" this gives, say: argument 'key': 'int' object cannot be converted to
  // 'PyString'.
  std::string message = std::string("argument '") + name + "': " + old;
  raise_text(PyExc_TypeError, message);
  return false;
}

PyObject* text_to_str(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

}  // namespace quendal::py
