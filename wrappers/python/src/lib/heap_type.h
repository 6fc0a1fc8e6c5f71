// What the four classes share: their making from a PyType_Spec, the
// constructor slot of the classes that Python code may not instantiate, and
// the last step of every deallocation.
#pragma once

#include <Python.h>

namespace quendal::py {

// Makes a heap type from `type_spec`; on failure raises the panic exception
// "failed to create type object for <class_name>" and returns null.
PyTypeObject* make_heap_type(PyType_Spec* type_spec, const char* class_name);

// A tp_new slot raising TypeError "No constructor defined for <class name>".
PyObject* no_constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs);

// Frees the memory of an object whose own parts are already released, and
// drops the reference every instance of a heap type holds on its type.
void free_object(PyObject* self);

// A new object of `type` with every byte after the header zeroed.
PyObject* allocate_object(PyTypeObject* type);

}  // namespace quendal::py
