// The DB methods of an object's life: close, and the context-manager pair
// that lets `with quendal.DB() as db:` close the database at the block's end.
// None of them checks whether the DB is still open: closing twice is a no-op.
#include "db_call.h"

namespace quendal::py {

PyObject* db_close(DbCall& call) {
  close_database(call.self());
  Py_RETURN_NONE;
}

PyObject* db_enter(DbCall& call) {
  PyObject* self = call.self_object();
  Py_INCREF(self);
  return self;
}

// The three arguments describe the exception leaving the block, if any; it
// is not looked at, and returning False lets it propagate.
PyObject* db_exit(DbCall& call) {
  close_database(call.self());
  Py_RETURN_FALSE;
}

}  // namespace quendal::py
