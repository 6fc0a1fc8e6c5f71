// The method table of DB: one row per method, in registration order.
//
// To add a method:
//   1. write its body, `PyObject* db_<name>(DbCall& call)`, in the file of
//      its area (db_lifecycle.cpp, db_nodes.cpp, db_edges.cpp, db_query.cpp,
//      ...): convert the arguments with call.text(i, ...) and friends, then
//      take call.database() (null once closed), run, convert the result;
//   2. declare it below and add its row to kDbMethods.
// The row gives the Python name, whether the method is static, the argument
// list exactly as its text signature shows it (defaults included), the
// borrow the call takes of the DB, the body and the docstring. Everything
// else (argument matching, the borrow, the text signature, the mapping of
// C++ failures) is done here for every row alike.
#include "db_methods.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "db_call.h"
#include "errors.h"

namespace quendal::py {

// db_lifecycle.cpp
PyObject* db_close(DbCall& call);
PyObject* db_enter(DbCall& call);
PyObject* db_exit(DbCall& call);

namespace {

enum class Kind { Instance, Static };

struct DbMethod {
  const char* name;
  Kind kind;
  const char* arguments;  // "" for none; "sql, params=None"
  BorrowKind borrow;
  DbBody body;
  const char* doc;
};

constexpr DbMethod kDbMethods[] = {
    {"close", Kind::Instance, "", BorrowKind::Exclusive, db_close, ""},
    {"__enter__", Kind::Instance, "", BorrowKind::Shared, db_enter, ""},
    {"__exit__", Kind::Instance, "_et, _ev, _tb", BorrowKind::Exclusive, db_exit, ""},
};

constexpr size_t kMethodCount = std::size(kDbMethods);

const Signature& signature_of(size_t index) {
  static const std::vector<Signature> signatures = [] {
    std::vector<Signature> all;
    for (const DbMethod& method : kDbMethods)
      all.emplace_back(std::string("DB.") + method.name, method.arguments);
    return all;
  }();
  return signatures[index];
}

PyObject* run_method(size_t index, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  const DbMethod& method = kDbMethods[index];
  const Signature& signature = signature_of(index);
  PyObject* values[kMaxArguments];
  if (!match_arguments(signature, args, nargs, kwnames, values)) return nullptr;
  BorrowGuard borrow;
  if (method.kind == Kind::Instance && !borrow_db(self, method.borrow, borrow)) return nullptr;
  DbCall call(method.kind == Kind::Instance ? self : nullptr, signature, values);
  return guarded([&] { return method.body(call); });
}

// One C entry per row, since the interpreter tells a function nothing
// about which row it was registered for.
template <size_t I>
PyObject* entry_with_arguments(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  return run_method(I, self, args, nargs, kwnames);
}

template <size_t I>
PyObject* entry_without_arguments(PyObject* self, PyObject*) {
  return run_method(I, self, nullptr, 0, nullptr);
}

// "name($self, a, b=None)\n--\n\n" followed by the docstring; the
// interpreter shows the part in parentheses as __text_signature__.
std::string docstring_of(const DbMethod& method) {
  std::string text = std::string(method.name) + "(";
  if (method.kind == Kind::Instance) text += method.arguments[0] ? "$self, " : "$self";
  text += method.arguments;
  text += ")\n--\n\n";
  text += method.doc;
  return text;
}

template <size_t I>
PyMethodDef method_def(const std::vector<std::string>& docs) {
  const DbMethod& method = kDbMethods[I];
  int flags = method.kind == Kind::Static ? METH_STATIC : 0;
  PyCFunction function;
  if (method.arguments[0] == '\0' && method.kind == Kind::Instance) {
    flags |= METH_NOARGS;
    function = entry_without_arguments<I>;
  } else {
    flags |= METH_FASTCALL | METH_KEYWORDS;
    function = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry_with_arguments<I>));
  }
  return {method.name, function, flags, docs[I].c_str()};
}

template <size_t... I>
std::array<PyMethodDef, kMethodCount + 1> make_method_defs(const std::vector<std::string>& docs,
                                                           std::index_sequence<I...>) {
  return {method_def<I>(docs)..., PyMethodDef{nullptr, nullptr, 0, nullptr}};
}

}  // namespace

PyMethodDef* db_method_defs() {
  static const std::vector<std::string> docs = [] {
    std::vector<std::string> all;
    for (const DbMethod& method : kDbMethods) all.push_back(docstring_of(method));
    return all;
  }();
  static std::array<PyMethodDef, kMethodCount + 1> defs =
      make_method_defs(docs, std::make_index_sequence<kMethodCount>());
  return defs.data();
}

}  // namespace quendal::py
