// The method table of DB (rows in db_methods.cpp, bodies in the files of
// their areas).
#pragma once

#include <Python.h>

namespace quendal::py {

// The methods in registration order, ending in the null sentinel; built
// once and kept for the life of the process.
PyMethodDef* db_method_defs();

}  // namespace quendal::py
