// The borrow counter every quendal object carries: 0 when free, n > 0 while
// n calls read it, -1 while one call changes it. The calls of a DB take
// turns between threads (db_turn.h) and every call runs under the
// interpreter lock, so the counter is a plain integer; a conflict can only
// come from re-entry, when Python code run during a call (an argument's
// __index__, say) calls a method of the same object on the same thread.
#pragma once

#include <Python.h>

#include <cstdint>

namespace quendal::py {

enum class BorrowKind { None, Shared, Exclusive };

// Takes one borrow for the life of the guard and gives it back on every
// route out, exceptions included.
class BorrowGuard {
 public:
  BorrowGuard() = default;
  BorrowGuard(const BorrowGuard&) = delete;
  BorrowGuard& operator=(const BorrowGuard&) = delete;
  ~BorrowGuard() { release(); }

  // Raises RuntimeError "Already mutably borrowed" (shared wanted while an
  // exclusive borrow is held) or "Already borrowed" (exclusive wanted while
  // any borrow is held) and returns false on a conflict. BorrowKind::None
  // takes nothing.
  bool acquire(int64_t* counter, BorrowKind kind) {
    if (kind == BorrowKind::Shared) {
      if (*counter == -1) {
        PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
        return false;
      }
      ++*counter;
    } else if (kind == BorrowKind::Exclusive) {
      if (*counter != 0) {
        PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
        return false;
      }
      *counter = -1;
    } else {
      return true;
    }
    counter_ = counter;
    kind_ = kind;
    return true;
  }

  void release() {
    if (counter_ == nullptr) return;
    if (kind_ == BorrowKind::Shared) --*counter_;
    else *counter_ = 0;
    counter_ = nullptr;
  }

 private:
  int64_t* counter_ = nullptr;
  BorrowKind kind_ = BorrowKind::None;
};

}  // namespace quendal::py
