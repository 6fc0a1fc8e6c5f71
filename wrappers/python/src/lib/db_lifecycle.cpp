// The DB methods of an object's life: the directory opens in other modes (open_paged,
// open_read_only) and the remote open (open_s3), the maintenance of an open database
// (compact, trim_memory, memory_report, set_hnsw_ef_search), close, and the context-manager
// pair that lets `with quendal.DB() as db:` close the database at the
// block's end. close and the pair do not check whether the DB is still
// open: closing twice is a no-op.
#include "db_call.h"
#include "db_object.h"
#include "errors.h"
#include "lib/database.h"
#include "lib/session.h"
#include "py_ref.h"

namespace quendal::py {

// Every argument is converted before anything is opened; the Database
// comes back wrapped like the other opens' (an error text as IOError).
PyObject* db_open_s3(DbCall& call) {
  S3OpenArgs args;
  if (!call.text(0, args.url) || !call.text(1, args.access_key_id) ||
      !call.text(2, args.secret_access_key) || !call.text(3, args.region) ||
      !call.count(4, args.cache_budget_bytes) || !call.optional_path(5, args.cache_dir) ||
      !call.optional_text(6, args.endpoint) || !call.flag(7, args.allow_http))
    return nullptr;
  Result<std::unique_ptr<Database>> opened = session::open_s3(args);
  if (!opened.ok()) throw std::move(opened).error();
  return wrap_database(std::move(*opened));
}

namespace {

PyObject* open_directory_with(DbCall& call,
                              Result<std::unique_ptr<Database>> (*open)(const std::string&)) {
  std::string path;
  if (!call.path(0, path)) return nullptr;
  Result<std::unique_ptr<Database>> opened = open(path);
  if (!opened.ok()) throw std::move(opened).error();
  return wrap_database(std::move(*opened));
}

}  // namespace

PyObject* db_open_paged(DbCall& call) { return open_directory_with(call, session::open_paged); }

PyObject* db_open_read_only(DbCall& call) { return open_directory_with(call, session::open_read_only); }

PyObject* db_compact(DbCall& call) {
  // A paged handle's compaction loads its files only when it must.
  Database* db = call.database_in_place();
  if (!db) return nullptr;
  if (Status s = session::compact(*db); !s.ok()) {
    raise_error(s.error());
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* db_trim_memory(DbCall& call) {
  // A paged handle trims its overlay; the mapped files stay mapped.
  Database* db = call.database_in_place();
  if (!db) return nullptr;
  session::trim_memory(*db);
  Py_RETURN_NONE;
}

PyObject* db_memory_report(DbCall& call) {
  const Database* db = call.database_in_place();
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
  Database* db = call.database_in_place();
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
