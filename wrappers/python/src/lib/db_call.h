// The frame of one DB method call, as the method bodies see it. By the time
// a body runs, the arguments have been matched to their names and the DB has
// been borrowed; the body converts its arguments (in argument order, through
// the extractors here), then asks for the open Database, runs, and converts
// its result. The borrow is released after the body returns or throws.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>

#include "arguments.h"
#include "db_object.h"

namespace quendal::py {

class DbCall {
 public:
  // `self` is null for static methods; `values` holds one matched value per
  // argument of `signature`, null for an omitted one.
  DbCall(PyObject* self, const Signature& signature, PyObject* const* values)
      : self_(self), signature_(signature), values_(values) {}

  PyObject* self_object() const { return self_; }
  DbObject* self() const { return reinterpret_cast<DbObject*>(self_); }

  // The matched value of argument i, or null when it was omitted.
  PyObject* arg(size_t i) const { return values_[i]; }
  const char* name(size_t i) const { return signature_.name(i).c_str(); }

  bool text(size_t i, std::string& out) const { return extract_text(arg(i), name(i), out); }
  bool optional_text(size_t i, std::optional<std::string>& out) const {
    return extract_optional_text(arg(i), name(i), out);
  }
  bool path(size_t i, std::string& out) const { return extract_path(arg(i), name(i), out); }
  bool optional_path(size_t i, std::optional<std::string>& out) const {
    return extract_optional_path(arg(i), name(i), out);
  }
  // An omitted flag is false.
  bool flag(size_t i, bool& out) const {
    out = false;
    return arg(i) == nullptr || extract_bool(arg(i), name(i), out);
  }
  bool count(size_t i, uint64_t& out) const { return extract_u64(arg(i), name(i), out); }

  // The open Database, or null with IOError "DB is closed" raised. Called
  // after the arguments are converted, so that a closed DB still reports
  // bad arguments first.
  // A paged handle's deferred topology is loaded first (a failure raised
  // as IOError, null returned): only the lookups below answer without it.
  Database* database() const;
  // The same without the load, for get, contains, edges_from and edges_to,
  // which answer from deferred files too.
  const Database* database_for_lookup() const;
  // The database as it is, a paged handle's files left mapped, for calls
  // that read and write through the in-memory overlay over those files.
  Database* database_in_place() const;

 private:
  PyObject* self_;
  const Signature& signature_;
  PyObject* const* values_;
};

using DbBody = PyObject* (*)(DbCall& call);

}  // namespace quendal::py
