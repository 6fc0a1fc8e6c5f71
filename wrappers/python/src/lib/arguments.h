// Matching a call's positional and keyword arguments against a callable's
// argument names, and extracting each argument as a system value.
//
// Every argument is positional-or-keyword; those with a default may be
// omitted. Matching leaves, per argument, the borrowed Python value or null
// when it was omitted; the extractors then convert one value at a time and
// raise TypeError "argument 'NAME': ..." when a value has the wrong type.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quendal::py {

// The most arguments any callable of the module takes.
inline constexpr size_t kMaxArguments = 8;

class Signature {
 public:
  // `function` is the name that messages show ("DB.put"); `arguments` is the
  // list as a text signature writes it, e.g. "sql, params=None". Arguments
  // with a default come after those without.
  Signature(std::string function, std::string_view arguments);

  const std::string& function() const { return function_; }
  size_t size() const { return names_.size(); }
  size_t required() const { return required_; }
  const std::string& name(size_t i) const { return names_[i]; }

 private:
  std::string function_;
  std::vector<std::string> names_;
  size_t required_ = 0;
};

// The vectorcall form: `args` holds the positional values followed by the
// keyword values, whose names are in the tuple `kwnames` (or null).
// Fills out[0 .. size) with borrowed values, null for an omitted argument;
// on a missing, surplus, unknown or repeated argument raises TypeError.
bool match_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, PyObject** out);
// The tuple-and-dict form of a type call.
bool match_arguments(const Signature& signature, PyObject* args, PyObject* kwargs,
                     PyObject** out);

// Extractors. `value` is a matched argument (not null); failures raise
// TypeError with the argument prefix, except errors that are not type
// errors (a str with lone surrogates raises UnicodeEncodeError unchanged).
bool extract_text(PyObject* value, const char* name, std::string& out);
// None (or an omitted argument, null) gives no text.
bool extract_optional_text(PyObject* value, const char* name, std::optional<std::string>& out);
// A text that names a file or directory: as extract_text, and a NUL byte
// in it raises ValueError "embedded null byte" (the interpreter's own
// refusal of such a path), before anything is opened or made.
bool extract_path(PyObject* value, const char* name, std::string& out);
bool extract_optional_path(PyObject* value, const char* name, std::optional<std::string>& out);
// Only True and False; an int is refused.
bool extract_bool(PyObject* value, const char* name, bool& out);
// An int in 0 .. 2^64-1, or an object with __index__. A value out of range
// raises OverflowError, which carries no prefix.
bool extract_u64(PyObject* value, const char* name, uint64_t& out);
// A new iterator over a sequence argument. A str is refused with TypeError
// `str_refusal`, any other object that is not a sequence with the wrong-type
// message naming "Sequence", both with the argument prefix. `length_hint`
// gets the sequence's length, or 0 when asking for it fails. Null with the
// exception set on a refusal.
PyObject* sequence_iterator(PyObject* value, const char* name, const char* str_refusal,
                            size_t& length_hint);
// A sequence (not a str) of numbers, each taken through the float protocol
// (float, __float__, __index__, int) and narrowed to a 32-bit float, in
// iteration order. Out-of-range values become infinities; NaN and -0.0 are
// kept.
bool extract_f32_sequence(PyObject* value, const char* name, std::vector<float>& out);

}  // namespace quendal::py
