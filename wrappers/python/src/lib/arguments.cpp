// Argument matching and extraction (see arguments.h). The messages for
// missing, surplus and unknown arguments follow the interpreter's own
// wording, so a call of a quendal method fails the way a call of a Python
// function would.
#include "arguments.h"

#include <cmath>
#include <limits>

#include "errors.h"
#include "py_ref.h"

namespace quendal::py {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Returns false so that a matching step can set the exception and fail in one return statement.
bool type_error(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
  return false;
}

std::string plural(size_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// With one required argument out of two and three values given, the text reads "takes from 1 to 2
// positional arguments but 3 were given". The range form appears only when some argument has a
// default.
bool too_many_positional(const Signature& signature, size_t given) {
  std::string takes = signature.required() == signature.size()
                          ? plural(signature.size(), "positional argument")
                          : "from " + std::to_string(signature.required()) + " to " +
                                std::to_string(signature.size()) + " positional arguments";
  return type_error(signature.function() + "() takes " + takes + " but " + std::to_string(given) +
                    (given == 1 ? " was" : " were") + " given");
}

// Binds one keyword argument; `name` is the keyword as the caller wrote it.
bool bind_keyword(const Signature& signature, PyObject* name, PyObject* value, PyObject** out) {
  Py_ssize_t length = 0;
  const char* utf8 = PyUnicode_Check(name) ? PyUnicode_AsUTF8AndSize(name, &length) : nullptr;
  // Null has two causes: a keyword that is not a str leaves no exception pending, so one is raised
  // here; a str that cannot be encoded as UTF-8 has already set its own, which is kept.
  if (utf8 == nullptr) {
    if (!PyErr_Occurred()) return type_error(signature.function() + "() keywords must be strings");
    return false;
  }
  std::string_view keyword(utf8, static_cast<size_t>(length));
  for (size_t i = 0; i < signature.size(); ++i) {
    if (signature.name(i) != keyword) continue;
    // A filled slot means a positional value or an earlier keyword already took this argument. The
    // test relies on match_arguments having nulled the slots first.
    if (out[i] != nullptr)
      return type_error(signature.function() + "() got multiple values for argument '" +
                        std::string(keyword) + "'");
    out[i] = value;
    return true;
  }
  return type_error(signature.function() + "() got an unexpected keyword argument '" +
                    std::string(keyword) + "'");
}

// Looks at the leading required() slots alone, so an omitted argument with a default stays null
// for its extractor to handle.
bool check_required(const Signature& signature, PyObject** out) {
  std::vector<const std::string*> missing;
  for (size_t i = 0; i < signature.required(); ++i)
    if (out[i] == nullptr) missing.push_back(&signature.name(i));
  if (missing.empty()) return true;
  // 'a'; 'a' and 'b'; 'a', 'b', and 'c' (the interpreter's list style).
  std::string names;
  for (size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) names += missing.size() == 2 ? " and " : (i + 1 == missing.size() ? ", and " : ", ");
    names += "'" + *missing[i] + "'";
  }
  return type_error(signature.function() + "() missing " +
                    plural(missing.size(), "required positional argument") + ": " + names);
}

}  // namespace

Signature::Signature(std::string function, std::string_view arguments)
    : function_(std::move(function)) {
  // For "sql, params=None" the first turn stores "sql" and sets required_ to 1; the second stores
  // "params" and leaves it at 1. A blank remainder ends the loop, so an empty list gives no
  // arguments.
  while (!trim(arguments).empty()) {
    size_t comma = arguments.find(',');
    std::string_view item = trim(arguments.substr(0, comma));
    // Without the npos case, comma + 1 would wrap to 0 and the loop would start over on the same
    // text forever. The split knows no quoting, so a default must not contain a comma.
    arguments = comma == std::string_view::npos ? std::string_view() : arguments.substr(comma + 1);
    size_t equals = item.find('=');
    names_.emplace_back(trim(item.substr(0, equals)));
    // Counts every name so far, which is right only while arguments without a default come first.
    if (equals == std::string_view::npos) required_ = names_.size();
  }
}

bool match_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, PyObject** out) {
  for (size_t i = 0; i < signature.size(); ++i) out[i] = nullptr;
  // nargs must be the plain count: a vectorcall offset flag left in it would turn into a huge
  // number here and be refused as surplus.
  size_t positional = static_cast<size_t>(nargs);
  // Must precede the copy, since `out` is only promised to hold size() slots.
  if (positional > signature.size()) return too_many_positional(signature, positional);
  for (size_t i = 0; i < positional; ++i) out[i] = args[i];
  // Keyword k has its value at args[nargs + k]: with one positional value, the first keyword's
  // value is args[1].
  Py_ssize_t keywords = kwnames ? PyTuple_Size(kwnames) : 0;
  for (Py_ssize_t k = 0; k < keywords; ++k)
    if (!bind_keyword(signature, PyTuple_GetItem(kwnames, k), args[nargs + k], out)) return false;
  return check_required(signature, out);
}

bool match_arguments(const Signature& signature, PyObject* args, PyObject* kwargs,
                     PyObject** out) {
  for (size_t i = 0; i < signature.size(); ++i) out[i] = nullptr;
  size_t positional = args ? static_cast<size_t>(PyTuple_Size(args)) : 0;
  if (positional > signature.size()) return too_many_positional(signature, positional);
  for (size_t i = 0; i < positional; ++i)
    out[i] = PyTuple_GetItem(args, static_cast<Py_ssize_t>(i));
  if (kwargs != nullptr) {
    // PyDict_Next lends its references and needs the dict unchanged during the walk; binding
    // merely compares names and stores pointers.
    Py_ssize_t position = 0;
    PyObject *name, *value;
    while (PyDict_Next(kwargs, &position, &name, &value))
      if (!bind_keyword(signature, name, value, out)) return false;
  }
  return check_required(signature, out);
}

bool extract_text(PyObject* value, const char* name, std::string& out) {
  if (!PyUnicode_Check(value)) {
    raise_wrong_type(value, "PyString");
    return prefix_argument_error(name);
  }
  Py_ssize_t length = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(value, &length);
  if (utf8 == nullptr) return prefix_argument_error(name);
  // Copies by length, so a NUL inside the text survives and the result does not depend on the
  // Python object's lifetime.
  out.assign(utf8, static_cast<size_t>(length));
  return true;
}

bool extract_optional_text(PyObject* value, const char* name, std::optional<std::string>& out) {
  // Null has to be caught here, because the type check in extract_text would dereference it.
  if (value == nullptr || value == Py_None) {
    out.reset();
    return true;
  }
  // Extracting into a local leaves `out` untouched when the value is refused.
  std::string text;
  if (!extract_text(value, name, text)) return false;
  out = std::move(text);
  return true;
}

namespace {

// The system's calls take a path as a C string: a NUL would cut it short.
bool refuse_nul(const std::string& path) {
  if (path.find('\0') == std::string::npos) return true;
  PyErr_SetString(PyExc_ValueError, "embedded null byte");
  return false;
}

}  // namespace

// When a NUL is refused, `out` already holds the text, so the return value must be checked before
// using it.
bool extract_path(PyObject* value, const char* name, std::string& out) {
  return extract_text(value, name, out) && refuse_nul(out);
}

bool extract_optional_path(PyObject* value, const char* name, std::optional<std::string>& out) {
  return extract_optional_text(value, name, out) && (!out || refuse_nul(*out));
}

bool extract_bool(PyObject* value, const char* name, bool& out) {
  if (!PyBool_Check(value)) {
    raise_wrong_type(value, "PyBool");
    return prefix_argument_error(name);
  }
  // bool cannot be subclassed and has two instances, so comparing identity is enough.
  out = value == Py_True;
  return true;
}

bool extract_u64(PyObject* value, const char* name, uint64_t& out) {
  PyObject* index = PyNumber_Index(value);
  if (index == nullptr) return prefix_argument_error(name);
  unsigned long long number = PyLong_AsUnsignedLongLong(index);
  // Released before the error check so that both outcomes give back the reference PyNumber_Index
  // returned.
  Py_DECREF(index);
  // 2^64-1 is a valid value and also the error marker; the pending exception tells them apart.
  if (number == static_cast<unsigned long long>(-1) && PyErr_Occurred())
    return prefix_argument_error(name);
  out = number;
  return true;
}

namespace {

// The nearest 32-bit float, ties to even; beyond the float range that is
// an infinity (a plain conversion would be undefined there).
float narrow_to_f32(double d) {
  // NaN and the infinities fail isfinite and go through the plain cast, which keeps them.
  if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) {
    // Half a step above the largest float rounds (to even) to infinity.
    constexpr double kOverflow = 0x1.ffffffp+127;
    // 1e39 becomes infinity, while 0x1.fffffe8p+127, just under the halfway point, comes back as
    // the largest float.
    float limit = std::fabs(d) >= kOverflow ? std::numeric_limits<float>::infinity()
                                            : std::numeric_limits<float>::max();
    return std::signbit(d) ? -limit : limit;
  }
  return static_cast<float>(d);
}

}  // namespace

PyObject* sequence_iterator(PyObject* value, const char* name, const char* str_refusal,
                            size_t& length_hint) {
  length_hint = 0;
  // Comes before the sequence test, which a str would pass.
  if (PyUnicode_Check(value)) {
    PyErr_SetString(PyExc_TypeError, str_refusal);
    prefix_argument_error(name);
    return nullptr;
  }
  if (!PySequence_Check(value)) {
    raise_wrong_type(value, "Sequence");
    prefix_argument_error(name);
    return nullptr;
  }
  Py_ssize_t length = PySequence_Size(value);
  // The length merely sizes a reservation, so its failure is dropped; left pending, the exception
  // would leak into the calls below.
  if (length < 0) PyErr_Clear();
  else length_hint = static_cast<size_t>(length);
  PyObject* iterator = PyObject_GetIter(value);
  if (!iterator) prefix_argument_error(name);
  return iterator;
}

bool extract_f32_sequence(PyObject* value, const char* name, std::vector<float>& out) {
  // A failure partway leaves the items converted so far in `out`.
  out.clear();
  size_t length = 0;
  PyRef iterator = PyRef::steal(
      sequence_iterator(value, name, "a str is not taken as a sequence; pass a list of numbers", length));
  if (!iterator) return false;
  out.reserve(length);
  while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
    double number = PyFloat_AsDouble(item.get());
    // -1.0 may be a genuine item, hence the second test.
    if (number == -1.0 && PyErr_Occurred()) return prefix_argument_error(name);
    out.push_back(narrow_to_f32(number));
  }
  // PyIter_Next returns null both at the end and on an error, so a pending exception here means
  // the iteration broke off.
  if (PyErr_Occurred()) return prefix_argument_error(name);
  return true;
}

}  // namespace quendal::py
