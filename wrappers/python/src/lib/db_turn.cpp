// Turns on one DB handle (see db_turn.h). Each call that must wait draws a
// ticket; the turn passes from ticket to ticket in order. The mutex below
// guards only the tickets and is never held while the interpreter lock is
// wanted, so a waiter and the thread whose call runs cannot block each
// other.
#include "db_turn.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <vector>

namespace quendal::py {

struct DbTurn {
  std::mutex mutex;
  std::condition_variable passed;
  // Tickets drawn, and the ticket whose call holds (or may take) the turn.
  uint64_t next = 0;
  uint64_t serving = 0;
  // Tickets whose waiter left on a signal; skipped when their turn comes.
  std::vector<uint64_t> abandoned;
  // The thread holding the turn, and how many of its calls are in progress
  // (re-entries included); meaningful only while depth > 0. Read and
  // written under the interpreter lock.
  unsigned long owner = 0;
  uint32_t depth = 0;
};

namespace {

// How long one wait lasts before the waiting thread looks at its signals.
constexpr auto kWaitSlice = std::chrono::milliseconds(50);

// Requires: `turn.mutex` is held and the serving ticket's call has ended.
void pass_turn(DbTurn& turn) {
  ++turn.serving;
  while (true) {
    auto it = std::find(turn.abandoned.begin(), turn.abandoned.end(), turn.serving);
    if (it == turn.abandoned.end()) break;
    turn.abandoned.erase(it);
    ++turn.serving;
  }
  turn.passed.notify_all();
}

// Waits until `ticket` is served, the interpreter lock released around
// each slice of waiting. False when a signal handler raised in between;
// the ticket is then given up.
bool wait_for(DbTurn& turn, uint64_t ticket) {
  while (true) {
    bool served;
    Py_BEGIN_ALLOW_THREADS
    {
      // Let go before the interpreter lock is taken back.
      std::unique_lock<std::mutex> lock(turn.mutex);
      served = turn.passed.wait_for(lock, kWaitSlice, [&] { return turn.serving == ticket; });
    }
    Py_END_ALLOW_THREADS
    if (served) return true;
    if (PyErr_CheckSignals() < 0) {
      std::lock_guard<std::mutex> lock(turn.mutex);
      if (turn.serving == ticket) pass_turn(turn);
      else turn.abandoned.push_back(ticket);
      return false;
    }
  }
}

}  // namespace

DbTurn* new_turn() {
  DbTurn* turn = new (std::nothrow) DbTurn();
  if (turn == nullptr) PyErr_NoMemory();
  return turn;
}

void free_turn(DbTurn* turn) {
  assert(turn == nullptr || turn->depth == 0);
  delete turn;
}

uint64_t TEST_turn_queue(const DbTurn& turn) {
  std::lock_guard<std::mutex> lock(const_cast<DbTurn&>(turn).mutex);
  return turn.next - turn.serving;
}

bool TurnGuard::take(DbTurn& turn) {
  assert(turn_ == nullptr);
  const unsigned long me = PyThread_get_thread_ident();
  if (turn.depth > 0 && turn.owner == me) {
    ++turn.depth;  // a re-entry: the borrow check decides
    turn_ = &turn;
    return true;
  }
  uint64_t ticket;
  bool served;
  {
    std::lock_guard<std::mutex> lock(turn.mutex);
    ticket = turn.next++;
    served = turn.serving == ticket;
  }
  if (!served && !wait_for(turn, ticket)) return false;
  // Requires: whoever held the turn gave it back whole.
  assert(turn.depth == 0);
  turn.owner = me;
  turn.depth = 1;
  turn_ = &turn;
  return true;
}

void TurnGuard::release() {
  if (turn_ == nullptr) return;
  if (--turn_->depth == 0) {
    std::lock_guard<std::mutex> lock(turn_->mutex);
    pass_turn(*turn_);
  }
  turn_ = nullptr;
}

}  // namespace quendal::py
