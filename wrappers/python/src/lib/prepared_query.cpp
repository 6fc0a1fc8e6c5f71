// PreparedQuery's layout and type object (see prepared_query.h). The object
// holds only its borrow counter until prepare gives it its tokens.
#include "prepared_query.h"

#include <cstdint>

#include "heap_type.h"

namespace quendal::py {

namespace {

struct PreparedQueryObject {
  PyObject_HEAD
  int64_t borrow;
};

const char kPreparedQueryDoc[] =
    "A prepared (compiled) query — from :meth:`DB.prepare`, run with\n"
    ":meth:`DB.query_prepared`. Opaque; reuse for the same shape with new params.";

void prepared_query_dealloc(PyObject* self) { free_object(self); }

PyType_Slot kPreparedQuerySlots[] = {
    {Py_tp_doc, const_cast<char*>(kPreparedQueryDoc)},
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(prepared_query_dealloc)},
    {0, nullptr},
};

PyType_Spec kPreparedQuerySpec = {"builtins.PreparedQuery", sizeof(PreparedQueryObject), 0,
                                  Py_TPFLAGS_DEFAULT, kPreparedQuerySlots};

PyTypeObject* g_prepared_query_type = nullptr;  // made once under the interpreter lock

}  // namespace

PyTypeObject* prepared_query_type() {
  if (g_prepared_query_type == nullptr)
    g_prepared_query_type = make_heap_type(&kPreparedQuerySpec, "PreparedQuery");
  return g_prepared_query_type;
}

}  // namespace quendal::py
