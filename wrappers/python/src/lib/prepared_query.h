// The class PreparedQuery: the token list of one SQL text, made by
// DB.prepare and run by DB.query_prepared on any DB. Python code can neither
// construct nor subclass it, and it has nothing callable.
#pragma once

#include <Python.h>

namespace quendal::py {

// The type object, made on first use; null with the panic exception set
// when it cannot be made.
PyTypeObject* prepared_query_type();

}  // namespace quendal::py
