// The DB methods of an object's life: the maintenance of an open database
// (compact, trim_memory, memory_report, set_hnsw_ef_search), close, and the context-manager
// pair that lets `with quendal.DB() as db:` close the database at the
// block's end. close and the pair do not check whether the DB is still
// open: closing twice is a no-op.
#include "db_call.h"
#include "errors.h"
#include "lib/database.h"
#include "lib/session.h"
#include "py_ref.h"

namespace quendal::py {

PyObject* db_compact(DbCall& call) {
  Database* db = call.database();
  if (!db) return nullptr;
  if (Status s = session::compact(*db); !s.ok()) {
    raise_error(s.error());
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* db_trim_memory(DbCall& call) {
  Database* db = call.database();
  if (!db) return nullptr;
  session::trim_memory(*db);
  Py_RETURN_NONE;
}

PyObject* db_memory_report(DbCall& call) {
  const Database* db = call.database();
  if (!db) return nullptr;
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const MemoryItem& item : session::memory_report(*db)) {
    PyRef value = PyRef::steal(PyLong_FromUnsignedLongLong(item.bytes));
    if (!value) return nullptr;
    PyRef key = PyRef::steal(text_to_str(item.name));
    if (!key || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
  }
  return dict.release();
}

// None (or no argument) clears the override; an int is converted to u64
// before anything changes, so -5 raises and leaves the override as it was.
PyObject* db_set_hnsw_ef_search(DbCall& call) {
  std::optional<uint64_t> ef;
  if (call.arg(0) != nullptr && call.arg(0) != Py_None) {
    uint64_t value = 0;
    if (!call.count(0, value)) return nullptr;
    ef = value;
  }
  Database* db = call.database();
  if (!db) return nullptr;
  session::set_hnsw_ef_search(*db, ef);
  Py_RETURN_NONE;
}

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
