// The class DB: construction, deallocation, repr, borrowing and closing (see
// db_object.h). The methods are in the table of db_methods.cpp.
#include "db_object.h"

#include <cassert>
#include <string>
#include <utility>

#include "arguments.h"
#include "db_call.h"
#include "db_methods.h"
#include "errors.h"
#include "heap_type.h"
#include "lib/database.h"
#include "lib/session.h"

namespace quendal::py {

namespace {

// Handles begin closed and free: db_new and wrap_database allocate, let init_object set the
// fields, and store the raw Database pointer last. From then on the object owns it until
// close_database takes it out, at the latest from db_dealloc. Method calls come in through
// enter_db, turn first and borrow second, and then fetch the Database through a DbCall accessor,
// which turns a null pointer into the closed error.
const char kDbDoc[] =
    "DB(path=None)\n--\n\n"
    "An embedded graph + document database.\n"
    "\n"
    "Example::\n"
    "\n"
    "    import quendal\n"
    "\n"
    "    db = quendal.DB()                # in memory\n"
    "    db = quendal.DB(\"/data/graph\")   # persistent, backed by the write-ahead log\n"
    "\n"
    "    db.put(\"users/alice\", '{\"_collection\": \"users\", \"_key\": \"alice\", \"age\": 30}')\n"
    "    db.put(\"users/bob\", '{\"_collection\": \"users\", \"_key\": \"bob\", \"age\": 25}')\n"
    "    db.link(\"users/alice\", \"users/bob\", \"follows\")\n"
    "\n"
    "    for hit in db.query(\"SELECT * FROM users WHERE age > 20\"):\n"
    "        print(hit.slug, hit.payload)   # payload is a JSON string";

DbObject* as_db(PyObject* self) { return reinterpret_cast<DbObject*>(self); }

// Fills a new object, closed and free; on failure releases it and
// returns false with the exception set.
bool init_object(PyObject* self) {
  as_db(self)->borrow = 0;
  // Must be null before new_turn can fail: the Py_DECREF below runs db_dealloc, which reads both
  // this field and the turn.
  as_db(self)->database = nullptr;
  as_db(self)->turn = new_turn();
  if (as_db(self)->turn != nullptr) return true;
  Py_DECREF(self);
  return false;
}

std::unique_ptr<Database> open_in_memory() { return std::make_unique<Database>(); }

// The open of a directory with the constructor's options: binary log,
// binary payloads, auto-compaction on.
std::unique_ptr<Database> open_directory(const std::string& path) {
  Result<std::unique_ptr<Database>> opened = session::open_directory(path);
  // Leaves as a C++ exception so that db_new can drop its half-made object before guarded receives
  // it.
  if (!opened.ok()) throw std::move(opened).error();
  return std::move(*opened);
}

PyObject* db_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature signature("DB", "path=None");
  PyObject* values[kMaxArguments];
  if (!match_arguments(signature, args, kwargs, values)) return nullptr;
  // Stays empty for DB(), which selects open_in_memory; DB("/data/graph") fills it and selects
  // open_directory.
  std::optional<std::string> path;
  if (!extract_optional_path(values[0], "path", path)) return nullptr;
  return guarded([&]() -> PyObject* {
    PyObject* self = allocate_object(type);
    if (self == nullptr) return nullptr;
    // No Py_DECREF here, since init_object has already released the object on failure.
    if (!init_object(self)) return nullptr;
    try {
      as_db(self)->database = (path ? open_directory(*path) : open_in_memory()).release();
    } catch (...) {
      // The database field is still null at this point, so the deallocation has only the turn and
      // the memory to free.
      Py_DECREF(self);
      throw;
    }
    return self;
  });
}

void db_dealloc(PyObject* self) {
  // Deallocation can run while an exception is being raised; keep it.
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  try {
    close_database(as_db(self));
  } catch (...) {
    // No C++ exception may cross into the interpreter, and a deallocator cannot report failure, so
    // the error is printed as unraisable.
    raise_from_exception();
    PyErr_WriteUnraisable(nullptr);
  }
  PyErr_Restore(type, value, traceback);
  // Freed after the Database is gone and before free_object, because the pointer to it lives in
  // the object's own memory.
  free_turn(std::exchange(as_db(self)->turn, nullptr));
  free_object(self);
}

PyObject* db_repr(PyObject* self) {
  // Even a repr waits for its turn, so it can fail with an exception; `entry` holds turn and
  // borrow until the string is made.
  DbEntry entry;
  if (!enter_db(self, BorrowKind::Shared, entry)) return nullptr;
  return PyUnicode_FromString(as_db(self)->database ? "DB(open)" : "DB(closed)");
}

PyTypeObject* g_db_type = nullptr;  // made once under the interpreter lock

}  // namespace

PyTypeObject* db_type() {
  if (g_db_type != nullptr) return g_db_type;
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kDbDoc)},
      {Py_tp_new, reinterpret_cast<void*>(db_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(db_dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(db_repr)},
      {Py_tp_methods, db_method_defs()},
      {0, nullptr},
  };
  static PyType_Spec type_spec = {"builtins.DB", sizeof(DbObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, slots};
  // A failure leaves the pointer null, so the next call tries again.
  g_db_type = make_heap_type(&type_spec, "DB");
  return g_db_type;
}

namespace {

bool is_db(PyObject* object) {
  PyTypeObject* type = db_type();
  if (type == nullptr) return false;
  // Accepts subclasses too, which Py_TPFLAGS_BASETYPE permits.
  if (!PyObject_TypeCheck(object, type)) {
    raise_wrong_type(object, "DB");
    return false;
  }
  return true;
}

}  // namespace

bool borrow_db(PyObject* object, BorrowKind kind, BorrowGuard& guard) {
  // Takes no turn, so a conflicting borrow is refused at once instead of waited for.
  return is_db(object) && guard.acquire(&as_db(object)->borrow, kind);
}

bool enter_db(PyObject* object, BorrowKind kind, DbEntry& entry) {
  if (!is_db(object)) return false;
  // Requires: every DB is made by init_object.
  assert(as_db(object)->turn != nullptr);
  // The turn must come first: waiting for it releases the interpreter lock, and the plain borrow
  // counter relies on one thread at a time. If the borrow is refused, `entry` still holds the turn
  // and gives it back when destroyed.
  return entry.turn.take(*as_db(object)->turn) && entry.borrow.acquire(&as_db(object)->borrow, kind);
}

PyObject* wrap_database(std::unique_ptr<Database> database) {
  PyTypeObject* type = db_type();
  if (type == nullptr) return nullptr;
  PyObject* self = allocate_object(type);
  if (self == nullptr) return nullptr;  // `database` is torn down on return
  if (!init_object(self)) return nullptr;
  // Ownership moves only after the last step that can fail; until then the unique_ptr tears the
  // Database down.
  as_db(self)->database = database.release();
  return self;
}

void close_database(DbObject* db) {
  // The field is nulled before the teardown starts, so the object already reads as closed during
  // it, and a second call finds nothing to do.
  std::unique_ptr<Database> database(std::exchange(db->database, nullptr));
  database.reset();
}

// The const counterpart of database_in_place, used by db_get and db_contains; neither loads
// deferred topology.
const Database* DbCall::database_for_lookup() const {
  Database* database = self()->database;
  if (database == nullptr) raise_io_error("DB is closed");
  return database;
}

Database* DbCall::database_in_place() const {
  Database* database = self()->database;
  if (database == nullptr) raise_io_error("DB is closed");
  return database;
}

Database* DbCall::database() const {
  Database* database = self()->database;
  if (database == nullptr) {
    raise_io_error("DB is closed");
    return nullptr;
  }
  // Unlike the other two accessors, this one hands out the Database only once its topology has
  // loaded; a failed load raises but leaves the DB open.
  if (Status loaded = database->load_deferred_topology(); !loaded.ok()) {
    raise_error(loaded.error());
    return nullptr;
  }
  return database;
}

}  // namespace quendal::py
