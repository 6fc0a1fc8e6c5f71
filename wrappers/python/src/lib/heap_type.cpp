// Shared parts of the four classes (see heap_type.h).
#include "heap_type.h"

#include <string>

#include "errors.h"

namespace quendal::py {

PyTypeObject* make_heap_type(PyType_Spec* type_spec, const char* class_name) {
  PyObject* type = PyType_FromSpec(type_spec);
  if (type == nullptr) {
    PyErr_Clear();
    raise_panic(std::string("failed to create type object for ") + class_name);
    return nullptr;
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__name__");
  if (name == nullptr) return nullptr;
  PyErr_Format(PyExc_TypeError, "No constructor defined for %U", name);
  Py_DECREF(name);
  return nullptr;
}

void free_object(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // The type's own free function: for a Python subclass of DB that carries
  // a __dict__ it is the collector's, for everything else the object's.
  auto free_function = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_function(self);
  Py_DECREF(type);
}

PyObject* allocate_object(PyTypeObject* type) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  return alloc(type, 0);
}

}  // namespace quendal::py
