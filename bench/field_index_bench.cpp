// Field index speed and size. Loads N nodes (1,000,000 by default) into one
// collection through Database::put, with a unique integer `n`, an `age`
// from 0 to 99 and a boolean `flag`, and builds an ordered index on each
// field. Prints, one figure per line as "name value":
//   - the allocator's in-use growth across each build, per indexed node;
//   - the time of an equality lookup (n: 1 id; age: N/100 ids) and of a
//     range lookup (n over 1% of the values), each through
//     field_value_map, next to the time of the scan that answers
//     the same step by reading every member's payload; the two answers are
//     checked to hold the same ids;
//   - the time per put of 100,000 re-puts that flip `flag`, in this
//     collection and in one of N/100 nodes, taking turns in batches; then
//     the same without indexes, which is what the put alone costs.
// Usage: quendal_field_index_bench [N]
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/hash.h"
#include "lib/database.h"
#include "query/exec/field_value_map.h"
#include "query/plan/step.h"
#include "lib/test_hooks.h"

using namespace quendal;
using query::Step;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

size_t heap_in_use() {
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

std::string payload(size_t i, bool flag) {
  return "{\"_collection\":\"c\",\"n\":" + std::to_string(i) + ",\"age\":" + std::to_string(i % 100) +
         ",\"flag\":" + (flag ? "true" : "false") + "}";
}

void load(Database& db, size_t count) {
  TestHooks::batch_now_ms(db) = 1700000000000;
  for (size_t i = 0; i < count; ++i) {
    if (!db.put("c/" + std::to_string(i), payload(i, i % 2 == 0)).ok()) std::abort();
  }
}

// The scan answer of one step: every member's payload read and its
// top-level member tested as the per-node rule does.
std::vector<NodeId> scan(const Database& db, const Step& step) {
  std::vector<NodeId> out;
  const std::vector<NodeId> members = db.collection_members(seahash("c")).value();
  for (NodeId id : members) {
    std::optional<json::Value> value = db.read_node_value(id);
    if (!value) continue;
    if (const auto* eq = std::get_if<Step::WhereEq>(&step.kind)) {
      const json::Value* v = value->find(eq->field);
      if (v && v->is_number() && *v->as_f64() == *eq->value.as_f64()) out.push_back(id);
    } else if (const auto* between = std::get_if<Step::WhereBetween>(&step.kind)) {
      const json::Value* v = value->find(between->field);
      if (v && v->is_number() && *between->low.as_f64() <= *v->as_f64() && *v->as_f64() <= *between->high.as_f64())
        out.push_back(id);
    }
  }
  return out;
}

void lookup_against_scan(const Database& db, const char* name, const Step& step) {
  const std::vector<Step> steps = {step};
  const int rounds = 200;
  std::optional<IndexNarrowing> answer;
  Clock::time_point start = Clock::now();
  for (int i = 0; i < rounds; ++i) answer = query::field_value_map(db, seahash("c"), steps);
  double index_s = seconds_since(start) / rounds;
  start = Clock::now();
  std::vector<NodeId> scanned = scan(db, step);
  double scan_s = seconds_since(start);
  std::vector<NodeId> got = answer->ids;
  std::sort(got.begin(), got.end());
  std::sort(scanned.begin(), scanned.end());
  if (got != scanned) {
    std::printf("MISMATCH %s: index %zu ids, scan %zu ids\n", name, got.size(), scanned.size());
    std::exit(1);
  }
  std::printf("%s_ids %zu\n", name, got.size());
  std::printf("%s_index_us %.2f\n", name, index_s * 1e6);
  std::printf("%s_scan_us %.0f\n", name, scan_s * 1e6);
  std::printf("%s_speedup %.0f\n", name, scan_s / index_s);
}

// Re-puts that flip `flag` on random nodes of a loaded collection, a batch
// at a time; the time of all batches adds up.
class FlagFlipper {
 public:
  FlagFlipper(Database& db, size_t count) : db_(db), flag_(count) {
    for (size_t i = 0; i < count; ++i) flag_[i] = i % 2 == 0;
  }
  void run(size_t reputs) {
    Clock::time_point start = Clock::now();
    for (size_t r = 0; r < reputs; ++r) {
      state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
      size_t i = static_cast<size_t>((state_ >> 33) % flag_.size());
      flag_[i] = !flag_[i];
      if (!db_.put("c/" + std::to_string(i), payload(i, flag_[i])).ok()) std::abort();
    }
    seconds_ += seconds_since(start);
    done_ += reputs;
  }
  double us_per_put() const { return seconds_ / static_cast<double>(done_) * 1e6; }

 private:
  Database& db_;
  std::vector<bool> flag_;
  uint64_t state_ = 12345;
  double seconds_ = 0;
  size_t done_ = 0;
};

// Flips in both collections, taking turns so that a busy machine slows
// both alike, and prints the time per put of each and their ratio.
void reput_figures(const char* name, Database& large, size_t large_count, Database& small,
                   size_t small_count, size_t reputs) {
  FlagFlipper large_flips(large, large_count), small_flips(small, small_count);
  for (int round = 0; round < 10; ++round) {
    large_flips.run(reputs / 10);
    small_flips.run(reputs / 10);
  }
  std::printf("%s_large_us %.2f\n", name, large_flips.us_per_put());
  std::printf("%s_small_us %.2f\n", name, small_flips.us_per_put());
  std::printf("%s_ratio %.2f\n", name, large_flips.us_per_put() / small_flips.us_per_put());
}

}  // namespace

int main(int argc, char** argv) {
  const size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const size_t reputs = 100000;

  Database db;
  Clock::time_point start = Clock::now();
  load(db, count);
  std::printf("nodes %zu\n", count);
  std::printf("load_s %.2f\n", seconds_since(start));

  for (const char* field : {"n", "age", "flag"}) {
    size_t before = heap_in_use();
    start = Clock::now();
    db.build_btree_index("c", field);
    double build_s = seconds_since(start);
    size_t after = heap_in_use();
    std::printf("build_%s_s %.2f\n", field, build_s);
    std::printf("bytes_per_node_%s %.1f\n", field,
                static_cast<double>(after - before) / static_cast<double>(count));
  }

  const double n_mid = static_cast<double>(count / 2);
  lookup_against_scan(db, "eq_n", Step::WhereEq{"n", json::Value(static_cast<uint64_t>(count / 2))});
  lookup_against_scan(db, "eq_age", Step::WhereEq{"age", json::Value(42)});
  lookup_against_scan(db, "range_n",
                      Step::WhereBetween{"n", n_mid, n_mid + static_cast<double>(count / 100) - 1});

  Database small;
  const size_t small_count = std::max<size_t>(count / 100, 1);
  load(small, small_count);
  for (const char* field : {"n", "age", "flag"}) small.build_btree_index("c", field);
  reput_figures("reput", db, count, small, small_count, reputs);
  // The same re-puts without indexes: what a put costs on its own in each
  // collection, for comparison.
  for (const char* field : {"n", "age", "flag"}) {
    TestHooks::btree_indexes(db).erase(seahash("c"), field);
    TestHooks::btree_indexes(small).erase(seahash("c"), field);
  }
  reput_figures("reput_unindexed", db, count, small, small_count, reputs);
  return 0;
}
