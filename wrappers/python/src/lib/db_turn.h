// Turns on one DB handle. The calls of a handle take turns: a call made
// from one thread while another thread's call on the same handle is in
// progress (which happens when that call runs Python code, such as a
// parameter's __float__, and the interpreter switches threads) waits until
// that call ends and then runs. Waiting calls are served in the order they
// came, so a thread that calls in a loop cannot keep another out. A call
// waits with the interpreter lock released, so the call it waits for can
// go on, and it answers Ctrl-C while it waits.
//
// A call from the thread whose call is in progress is a re-entry: it does
// not wait (that wait would never end) and goes on to the borrow check,
// which refuses a conflicting one with RuntimeError. So the borrow counter
// only ever sees one thread's calls, and stays a plain integer under the
// interpreter lock.
#pragma once

#include <Python.h>

#include <cstdint>

namespace quendal::py {

// The turn state of one DB object; owned by it through a pointer, since
// the object's memory is the interpreter's and holds no C++ members.
struct DbTurn;

// A new turn state; null with MemoryError raised when it cannot be made.
DbTurn* new_turn();
// Frees the state of an object being deallocated (no call can be in
// progress or waiting then: each holds a reference to the object).
void free_turn(DbTurn* turn);
// Calls in progress or waiting for their turn, re-entries not counted:
// what the tests watch to order threads.
uint64_t TEST_turn_queue(const DbTurn& turn);

// Takes the turn for one call and gives it back on every route out.
class TurnGuard {
 public:
  TurnGuard() = default;
  TurnGuard(const TurnGuard&) = delete;
  TurnGuard& operator=(const TurnGuard&) = delete;
  ~TurnGuard() { release(); }

  // Waits for the turn unless this thread holds it already. False with the
  // exception set when a signal handler raised while waiting.
  // Requires: the interpreter lock is held.
  bool take(DbTurn& turn);
  void release();

 private:
  DbTurn* turn_ = nullptr;
};

}  // namespace quendal::py
