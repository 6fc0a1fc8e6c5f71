// The class DB: a Python object that owns one Database from its open to its
// close. The Database lives inside the object and has no other owner; close,
// __exit__ and the deallocation of an open object take it out and tear it
// down, after which the object is closed for good.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>

#include "borrow.h"

namespace quendal {
class Database;
}

namespace quendal::py {

struct DbObject {
  PyObject_HEAD
  int64_t borrow;
  // Owned; null once closed. Only close_database takes it out.
  Database* database;
};

// The type object, made on first use; null with the panic exception set
// when it cannot be made.
PyTypeObject* db_type();

// Checks that `object` is a DB (or of a subclass) and takes a borrow of the
// given kind into `guard`. A wrong receiver raises TypeError "'<type>'
// object cannot be converted to 'DB'"; a conflict raises RuntimeError.
bool borrow_db(PyObject* object, BorrowKind kind, BorrowGuard& guard);

// A new DB of the exact class DB holding `database`. When the object cannot
// be made the database is torn down and null returned with the error set.
PyObject* wrap_database(std::unique_ptr<Database> database);

// Takes the Database out of `db` and tears it down; nothing on a closed DB.
void close_database(DbObject* db);

}  // namespace quendal::py
