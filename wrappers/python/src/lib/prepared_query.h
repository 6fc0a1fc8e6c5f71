// The class PreparedQuery: the token list of one SQL text, made by
// DB.prepare and run by DB.query_prepared on any DB. Python code can neither
// construct nor subclass it, and it has nothing callable.
#pragma once

#include <Python.h>

#include <vector>

#include "sql/token.h"

namespace quendal::py {

// The type object, made on first use; null with the panic exception set
// when it cannot be made.
PyTypeObject* prepared_query_type();

// A new PreparedQuery owning `tokens` (a list ending in Eof); null with the
// panic exception set when the object cannot be made.
PyObject* make_prepared_query(std::vector<sql::Token> tokens);

// The tokens of a PreparedQuery, or null when `object` is none.
const std::vector<sql::Token>* prepared_query_tokens(PyObject* object);

}  // namespace quendal::py
