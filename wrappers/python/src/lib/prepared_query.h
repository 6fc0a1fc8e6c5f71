// The class PreparedQuery: the prepared statement of one SQL text, made by
// DB.prepare and run by DB.query_prepared on any DB. Python code can neither
// construct nor subclass it, and it has nothing callable.
#pragma once

#include <Python.h>

#include <vector>

#include "lib/session.h"

namespace quendal::py {

// The type object, made on first use; null with the panic exception set
// when it cannot be made.
PyTypeObject* prepared_query_type();

// A new PreparedQuery owning `statement`; null with the panic exception set
// when the object cannot be made.
PyObject* make_prepared_query(session::PreparedStatement statement);

// The statement of a PreparedQuery, or null when `object` is none.
const session::PreparedStatement* prepared_query_statement(PyObject* object);

}  // namespace quendal::py
