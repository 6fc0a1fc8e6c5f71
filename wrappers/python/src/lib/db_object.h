// The class DB: a Python object that owns one Database from its open to its
// close. The Database lives inside the object and has no other owner; close,
// __exit__ and the deallocation of an open object take it out and tear it
// down, after which the object is closed for good.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>

#include "borrow.h"
#include "db_turn.h"

namespace quendal {
class Database;
}

namespace quendal::py {

struct DbObject {
  PyObject_HEAD
  int64_t borrow;
  // Owned; null once closed. Only close_database takes it out.
  Database* database;
  // Owned; made with the object, freed with it.
  DbTurn* turn;
};

// The type object, made on first use; null with the panic exception set
// when it cannot be made.
PyTypeObject* db_type();

// Checks that `object` is a DB (or of a subclass) and takes a borrow of the
// given kind into `guard`. A wrong receiver raises TypeError "'<type>'
// object cannot be converted to 'DB'"; a conflict raises RuntimeError.
bool borrow_db(PyObject* object, BorrowKind kind, BorrowGuard& guard);

// The turn and the borrow one method call holds, given back in the
// reverse order.
struct DbEntry {
  TurnGuard turn;
  BorrowGuard borrow;
};

// As borrow_db, after waiting for the handle's turn (db_turn.h): what
// every method call and the repr of a DB go through. False with the
// exception set on a wrong receiver, a conflict, or a signal while waiting.
bool enter_db(PyObject* object, BorrowKind kind, DbEntry& entry);

// A new DB of the exact class DB holding `database`. When the object cannot
// be made the database is torn down and null returned with the error set.
PyObject* wrap_database(std::unique_ptr<Database> database);

// Takes the Database out of `db` and tears it down; nothing on a closed DB.
void close_database(DbObject* db);

}  // namespace quendal::py
