// The module quendal: its initialisation entry, called by the interpreter
// at import.
//
// The module is made once per process and kept in a process-wide cell, so a
// second import (after removing it from sys.modules) returns the very same
// object. Its state (the DB objects' databases, the type objects) is not
// per-interpreter, so the first interpreter that imports it is the only one
// it serves; others are refused with ImportError.
#include <Python.h>

#include <atomic>
#include <cstdint>

#include "db_object.h"
#include "hit_object.h"
#include "prepared_query.h"
#include "lib/database.h"

namespace quendal::py {

namespace {

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "quendal",
    "",       // empty docstring
    0,        // no per-module state; >= 0 so that a re-import calls us again
    nullptr,  // no functions
    nullptr, nullptr, nullptr, nullptr,
};

PyObject* g_module = nullptr;  // the process-wide cell, filled once
std::atomic<int64_t> g_main_interpreter{-1};

// Long graph queries ask this every few thousand adjacency lists: Ctrl-C,
// or any exception a signal handler raises, ends the query, and the
// exception stays set for the caller to see.
quendal::Status run_pending_signal_handlers() {
  if (PyErr_CheckSignals() < 0) return quendal::Error{"interrupted"};
  return {};
}

// Adds the four classes in their order; stops at the first failure.
bool init_module(PyObject* module) {
  quendal::set_query_cancel_hook(run_pending_signal_handlers);
  struct Class {
    const char* name;
    PyTypeObject* (*type)();
  };
  constexpr Class kClasses[] = {
      {"DB", db_type},
      {"Hit", hit_type},
      {"EdgeHit", edge_hit_type},
      {"PreparedQuery", prepared_query_type},
  };
  for (const Class& c : kClasses) {
    PyTypeObject* type = c.type();
    if (type == nullptr) return false;
    if (PyModule_AddObjectRef(module, c.name, reinterpret_cast<PyObject*>(type)) < 0) return false;
  }
  return true;
}

}  // namespace

}  // namespace quendal::py

PyMODINIT_FUNC PyInit_quendal() {
  using namespace quendal::py;
  int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id == -1) {
    if (!PyErr_Occurred())
      PyErr_SetString(PyExc_SystemError, "could not read the current interpreter's id");
    return nullptr;
  }
  int64_t expected = -1;
  if (!g_main_interpreter.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_SetString(PyExc_ImportError,
                    "quendal does not support sub-interpreters: it can only be imported by "
                    "the interpreter that imported it first");
    return nullptr;
  }
  if (g_module != nullptr) return Py_NewRef(g_module);
  PyObject* module = PyModule_Create(&g_module_def);
  if (module == nullptr) return nullptr;
  if (!init_module(module)) {
    Py_DECREF(module);
    return nullptr;
  }
  g_module = module;
  return Py_NewRef(module);
}
