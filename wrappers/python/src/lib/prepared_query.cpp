// PreparedQuery's layout and type object (see prepared_query.h). The object
// owns the statement that prepare made (lib/session.h says what a run
// parses).
#include "prepared_query.h"

#include <cstdint>

#include "errors.h"
#include "heap_type.h"

namespace quendal::py {

namespace {

// Hands a prepared statement to Python as an opaque object and gets it back from one.
// make_prepared_query moves the statement to the heap and stores the pointer in a new instance,
// prepared_query_statement lends that pointer out after a type check, and deallocation deletes it.
// The type object is shared by these functions and made on first use.
struct PreparedQueryObject {
  PyObject_HEAD
  int64_t borrow;
  session::PreparedStatement* statement;  // owned; set by make_prepared_query
};

const char kPreparedQueryDoc[] =
    "A prepared (compiled) query — from :meth:`DB.prepare`, run with\n"
    ":meth:`DB.query_prepared`. Opaque; reuse for the same shape with new params.";

void prepared_query_dealloc(PyObject* self) {
  delete reinterpret_cast<PreparedQueryObject*>(self)->statement;
  free_object(self);
}

// Refusing construction keeps Python code from making an instance whose statement pointer is still
// null.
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

PyObject* make_prepared_query(session::PreparedStatement statement) {
  PyTypeObject* type = prepared_query_type();
  if (type == nullptr) return nullptr;
  PyObject* object = allocate_object(type);
  if (object == nullptr) {
    // The allocator's exception gives way to the panic raised next.
    PyErr_Clear();
    raise_panic("failed to allocate a PreparedQuery object");
    return nullptr;
  }
  // From here the object owns the statement, and prepared_query_dealloc deletes it.
  reinterpret_cast<PreparedQueryObject*>(object)->statement =
      new session::PreparedStatement(std::move(statement));
  return object;
}

const session::PreparedStatement* prepared_query_statement(PyObject* object) {
  PyTypeObject* type = prepared_query_type();
  // The check must come before the cast, since callers may pass any object. A wrong type returns
  // null with no exception set.
  if (type == nullptr || !PyObject_TypeCheck(object, type)) return nullptr;
  // The pointer is lent, so it is valid just as long as `object` is kept alive.
  return reinterpret_cast<PreparedQueryObject*>(object)->statement;
}

}  // namespace quendal::py
