// The pipeline's figures for bench/interpreter_vs_sqlite.py: loads the
// documents and edges the script describes through Database::put and link,
// runs each hand-built plan the given number of times, turns the ids into
// slugs, and prints one line per row: name, id count, median milliseconds.
// The rows without an index run before the index on v is built.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/hash.h"
#include "lib/database.h"
#include "query/exec/pipeline.h"
#include "lib/test_hooks.h"

using namespace quendal;
using namespace quendal::query;

namespace {

// A plan's time covers the whole answer: running the steps, resolving each id to a node and
// copying its slug into a string. The main function loads the data, then passes each plan through
// row, which prints the median that median_ms returns. The range, top and sort plans run both
// before and after the index build, so the order of calls there decides what each row measures. A
// put or a plan that fails ends the program with status 1.
double median_ms(const Database& db, const std::vector<Step>& plan, int runs, size_t& count) {
  std::vector<double> times;
  for (int r = 0; r < runs; ++r) {
    auto start = std::chrono::steady_clock::now();
    Result<std::vector<uint64_t>> ids = run_steps(db, plan);
    if (!ids.ok()) {
      std::fprintf(stderr, "%s\n", ids.error().message.c_str());
      std::exit(1);
    }
    std::vector<std::string> slugs;
    slugs.reserve(ids->size());
    for (uint64_t id : *ids) slugs.emplace_back(db.slug_of(db.resolve_node(id)));
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    count = slugs.size();
  }
  std::sort(times.begin(), times.end());
  // There must be at least one run. Five runs give the third smallest time; 1000 runs give index
  // 500, the upper of the two middle times, without averaging.
  return times[times.size() / 2];
}

void row(const char* name, const Database& db, const std::vector<Step>& plan, int runs) {
  size_t count = 0;
  double ms = median_ms(db, plan, runs, count);
  std::printf("%s %zu %.4f\n", name, count, ms);
  // Flushing lets a finished row reach a reader on a pipe before the next, perhaps slow, row
  // starts.
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const int scan_runs = 5, index_runs = 1000;
  Database db;
  TestHooks::bulk(db) = 1;
  for (uint64_t i = 0; i < n; ++i) {
    // Multiplying by 7919 modulo the prime 1000003 scatters v against the load order without
    // repeats while n stays within the modulus: document 200 gets 583797.
    std::string body = R"({"_collection":"docs","i":)" + std::to_string(i) + R"(,"g":)" + std::to_string(i % 1000) +
                       R"(,"v":)" + std::to_string((i * 7919) % 1000003) + "}";
    if (!db.put("docs/d" + std::to_string(i), body).ok()) return 1;
  }
  // The edges form a tree below d0: d0 points to d1 to d10, d1 to d11 to d20. One to two hops from
  // d0 thus cross 10 and then 100 edges at the default size.
  for (uint64_t i = 0; i < n / 10; ++i)
    for (uint64_t j = 10 * i + 1; j <= 10 * i + 10; ++j)
      (void)db.link("docs/d" + std::to_string(i), "docs/d" + std::to_string(j), "knows");

  const Step docs = Step::Collection{seahash("docs")};
  const std::vector<Step> eq{docs, Step::WhereEq{"g", 500}};
  const std::vector<Step> range{docs, Step::WhereGte{"v", 500000}, Step::WhereLt{"v", 501000}};
  const std::vector<Step> top{docs, Step::Sort{{{"v", true}}}, Step::Take{10}};
  const std::vector<Step> sorted{docs, Step::Sort{{{"v", true}}}};
  const std::vector<Step> hops{Step::One{seahash("docs/d0")}, Step::HopsTyped{seahash("knows"), 1, 2}};

  row("scan_eq", db, eq, scan_runs);
  row("scan_range", db, range, scan_runs);
  row("scan_top10", db, top, scan_runs);
  row("scan_sort", db, sorted, scan_runs);
  db.build_btree_index("docs", "v");
  row("index_range", db, range, index_runs);
  row("index_top10", db, top, index_runs);
  // This row keeps the low run count because its plan returns the whole collection, so each run
  // also builds a slug for every document.
  row("index_sort", db, sorted, scan_runs);
  row("hops", db, hops, index_runs);
  return 0;
}
