// Speed of the query expressions' hot paths, printed as "name value" lines:
// top-level member reads next to a full parse over the same payloads, the
// member reader over long payloads, and the robust stable sort next to
// std::stable_sort over the same keys.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "common/json_reader.h"
#include "common/json_value.h"
#include "lib/database.h"
#include "storage/payload_fields.h"
#include "query/exec/robust_sort.h"
#include "query/exec/sort_keys.h"

using namespace quendal;
using namespace quendal::query;

namespace {

// Each benchmark builds its input from a fixed seed outside the clock, then hands best_of a
// closure that times one pass and returns the seconds. The fastest pass is the figure printed, so
// a pass slowed by other load does not count unless every pass was. The read benchmarks also add
// up what they found, and that total decides whether a warning line is printed. The main function
// runs small payloads, long payloads and sorting in that order, with one round count for all
// three.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <typename Fn>
double best_of(int rounds, Fn fn) {
  // The start value lies far above any real timing, so the first round replaces it. With a round
  // count of zero or less the loop never runs and 1e300 itself is returned and printed.
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) best = std::min(best, fn());
  return best;
}

// Small payloads of about 200 bytes; one nested object repeats the names
// read, and the read members follow it.
void bench_small_payloads(size_t n, int rounds) {
  std::mt19937_64 rng(2);
  std::string buffer;
  // Spans hold an offset and a length rather than views, because the buffer may move while it
  // grows: the reserve of 210 bytes per payload is only an estimate.
  std::vector<std::pair<size_t, size_t>> spans;
  buffer.reserve(n * 210);
  for (size_t i = 0; i < n; ++i) {
    size_t start = buffer.size();
    // The nested age is 0 to 8 and the nested name is a fixed text with escaped quotes, both
    // placed before the top-level members. A reader that matched names at any depth would meet
    // these first.
    buffer += R"({"_collection":"users","_id":"users/u)" + std::to_string(i) + R"(","active":true,"meta":{"age":)" +
              std::to_string(rng() % 9) + R"(,"name":"nested \"x\"","tags":["a","b"]},"age":)" +
              std::to_string(rng() % 100) + R"(,"name":"user )" + std::to_string(rng() % 1000000) +
              R"(","score":)" + std::to_string(static_cast<double>(rng() % 10000) / 100.0) +
              R"(,"city":"Oslo","zip":"0150"})";
    spans.push_back({start, buffer.size() - start});
  }
  Database db;
  std::vector<std::string_view> names = {"name", "age"};
  size_t found = 0;
  double member_reader = best_of(rounds, [&] {
    auto start = std::chrono::steady_clock::now();
    for (auto [at, len] : spans) found += payload_field_values(db, std::string_view(buffer).substr(at, len), names).size();
    return seconds_since(start);
  });
  double full_parse = best_of(rounds, [&] {
    auto start = std::chrono::steady_clock::now();
    for (auto [at, len] : spans) {
      auto v = json::parse(std::string_view(buffer).substr(at, len));
      json::Object got;
      // Copying the members found into an object makes this side end with values of its own for
      // the same two names, and that copying is part of the time.
      for (std::string_view name : names)
        if (const json::Value* m = v->find(name)) got.insert_or_assign(std::string(name), *m);
      found += got.size();
    }
    return seconds_since(start);
  });
  std::printf("small_payloads %zu\n", n);
  std::printf("small_bytes %zu\n", buffer.size());
  std::printf("small_member_reader_s %.4f\n", member_reader);
  std::printf("small_full_parse_s %.4f\n", full_parse);
  if (found == 0) std::printf("nothing found\n");
}

// 64 KiB payloads of mixed content (texts with escapes, numbers, nested
// arrays and objects) whose read members are the last two.
void bench_long_payloads(size_t n, int rounds) {
  std::mt19937_64 rng(3);
  std::vector<std::string> docs;
  size_t total = 0;
  for (size_t i = 0; i < n; ++i) {
    std::string doc = R"({"_id":"docs/d)" + std::to_string(i) + R"(","items":[)";
    // Filling stops at 65236 bytes or just above, which leaves room for the padding and the two
    // closing members.
    while (doc.size() < 65536 - 300) {
      doc += R"({"id":)" + std::to_string(rng()) + R"(,"label":"item \"quoted\" é \\ path {not a brace}","weight":)" +
             std::to_string(static_cast<double>(rng() % 100000) / 1000.0) +
             R"(,"flags":[true,false,null],"sub":{"name":"inner","age":3,"deep":[[1,2],{"k":"v"}]}},)";
    }
    // Every item was appended with a trailing comma, so the last character is a comma that can be
    // overwritten to close the array. The loop runs at least once, as the document starts out
    // short.
    doc.back() = ']';
    // Padding is worked out from the size before this append: a document of 65300 bytes gets 100
    // letters, one of 65410 gets none. The comparison is needed because the subtraction is
    // unsigned and would wrap to a huge length.
    doc += R"(,"notes":")" + std::string(doc.size() < 65400 ? 65400 - doc.size() : 0, 'n') + R"(","age":)" + std::to_string(rng() % 100) +
           R"(,"name":"last member"})";
    total += doc.size();
    docs.push_back(std::move(doc));
  }
  Database db;
  std::vector<std::string_view> names = {"name", "age"};
  size_t found = 0;
  double seconds = best_of(rounds, [&] {
    auto start = std::chrono::steady_clock::now();
    for (const std::string& d : docs) found += payload_field_values(db, d, names).size();
    return seconds_since(start);
  });
  // The total runs over all rounds, so 1000 documents in 3 rounds must give 6000 members, two for
  // each read.
  if (found != 2 * n * static_cast<size_t>(rounds)) std::printf("members missing\n");
  std::printf("long_payloads %zu\n", n);
  std::printf("long_bytes %zu\n", total);
  std::printf("long_member_reader_s %.4f\n", seconds);
}

struct Row {
  uint64_t id;
  double key;
};

void bench_sort(size_t n, int rounds) {
  std::mt19937_64 rng(1);
  std::vector<Row> rows(n);
  // As many keys are drawn as there are possible values, so ties are to be expected.
  for (size_t i = 0; i < n; ++i) rows[i] = {i, static_cast<double>(rng() % 1000000)};

  double ours = best_of(rounds, [&] {
    // The copy is made before the clock starts. Each round needs its own, because sorting the
    // shared rows would hand later rounds input already in order.
    std::vector<Row> copy = rows;
    auto start = std::chrono::steady_clock::now();
    robust_stable_sort(copy, [](const Row& a, const Row& b) {
      // Both directions are tested to get three outcomes: 3 against 5 is Less, 5 against 3 is
      // Greater, and 4 against 4 fails both tests and is Equal.
      return a.key < b.key ? Ordering::Less : b.key < a.key ? Ordering::Greater : Ordering::Equal;
    });
    return seconds_since(start);
  });
  double standard = best_of(rounds, [&] {
    std::vector<Row> copy = rows;
    auto start = std::chrono::steady_clock::now();
    std::stable_sort(copy.begin(), copy.end(), [](const Row& a, const Row& b) { return a.key < b.key; });
    return seconds_since(start);
  });

  // The same keys as JSON values under the ORDER BY value ordering.
  struct JsonRow {
    uint64_t id;
    json::Value key;
  };
  std::vector<JsonRow> json_rows;
  json_rows.reserve(n);
  for (const Row& r : rows) json_rows.push_back({r.id, json::Value(r.key)});
  double json_sort = best_of(rounds, [&] {
    std::vector<JsonRow> copy = json_rows;
    auto start = std::chrono::steady_clock::now();
    robust_stable_sort(copy, [](const JsonRow& a, const JsonRow& b) { return compare_sort_keys(&a.key, &b.key); });
    return seconds_since(start);
  });

  std::printf("sort_rows %zu\n", n);
  std::printf("sort_robust_s %.4f\n", ours);
  std::printf("sort_std_stable_s %.4f\n", standard);
  std::printf("sort_json_keys_s %.4f\n", json_sort);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  bench_small_payloads(1000000, rounds);
  bench_long_payloads(1000, rounds);
  bench_sort(1000000, rounds);
  return 0;
}
