// Statement parse speed and memory: builds the text of one INSERT of ROWS
// rows (100000 by default), INSERT INTO items (_key, name, grp, price, qty)
// VALUES ('i0', 'item 0', 'g0', 12.5, 3), ..., parses it with
// parse_statement and prints, one per line: the text's size in bytes, the
// parse time in seconds, and the peak bytes allocated during the parse
// beyond what was allocated before it (tokens and rows together). With a
// second argument it prints the text itself first, for the driver's peer.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <new>
#include <string>

#include "sql/statement_parser.h"

namespace {

// Every allocation of the program is counted, so the peak of the parse is
// what the parse itself held at its fullest.
std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};

void note_alloc(size_t n) {
  size_t live = g_live.fetch_add(n) + n;
  size_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
}

}  // namespace

// Each block carries its size in front of it.
void* operator new(size_t n) {
  void* p = std::malloc(n + 16);
  if (!p) throw std::bad_alloc();
  *static_cast<size_t*>(p) = n;
  note_alloc(n);
  return static_cast<char*>(p) + 16;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  char* base = static_cast<char*>(p) - 16;
  g_live.fetch_sub(*reinterpret_cast<size_t*>(base));
  std::free(base);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 100000;
  std::string text = "INSERT INTO items (_key, name, grp, price, qty) VALUES ";
  for (long i = 0; i < rows; ++i) {
    if (i > 0) text += ", ";
    text += "('i" + std::to_string(i) + "', 'item " + std::to_string(i) + "', 'g" +
            std::to_string(i % 100) + "', " + std::to_string(i % 1000) + ".5, " + std::to_string(i % 7) + ")";
  }
  if (argc > 2) std::cout << text << "\n";

  const size_t before = g_live.load();
  g_peak.store(before);
  auto start = std::chrono::steady_clock::now();
  size_t parsed_rows = 0;
  {
    auto statement = quendal::sql::parse_statement(text, {});
    if (!statement.ok()) {
      std::cerr << quendal::sql::parse_error_text(statement.error()) << "\n";
      return 1;
    }
    parsed_rows = std::get<quendal::sql::stmt::InsertMany>(statement->kind).rows.size();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const size_t peak = g_peak.load() - before;
  std::printf("%zu\n%.6f\n%zu\n", text.size(), seconds, peak);
  return parsed_rows == static_cast<size_t>(rows) ? 0 : 1;
}
