// The fuzz driver: a small deterministic mutation fuzzer, for builds
// without a coverage-guided engine (g++; `make fuzz` uses libFuzzer where
// clang is installed, see libfuzzer_entry.cpp). From a seed, a run is the same
// sequence of inputs every time, so a finding replays from its seed alone;
// the input that failed is also written out for the regressions folder.
//
//   quendal_fuzz list
//   quendal_fuzz run <target> [--seconds S] [--runs N] [--seed X]
//                    [--corpus DIR]... [--crash-dir DIR] [--timeout S] [--verbose]
//   quendal_fuzz replay <target> FILE-or-DIR...
//
// A run first feeds every seed and corpus file unchanged, then mutants:
// one to four stacked edits (bit flips, byte sets, inserts, deletions,
// truncation, duplicated ranges, splices with another input, dictionary
// tokens, edge integers, long repeats that test nesting bounds). Mutants a
// reader accepts join the pool now and then, which lets the run walk
// further into valid forms without coverage feedback.
//
// A finding is a crash, a sanitizer report, a failed property, or an input
// that runs longer than the time limit (a watchdog thread); the driver
// prints the target, seed and input number, writes the input to the crash
// directory and exits non-zero. Memory is bounded by the address-space
// limit outside the sanitizer build and by ASAN_OPTIONS inside it.
#include <sys/resource.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_target.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace quendal::fuzz {
namespace {

// ---- Finding reports ---------------------------------------------------------

// What a crash handler needs, set before each input.
struct Current {
  const char* target = "";
  uint64_t seed = 0;
  uint64_t index = 0;
  std::string input;
  char crash_path[512] = {0};
};
Current g_current;
// Where reports go: the original standard error. The readers' own notices
// (a damaged log's, for one) go to fd 2, which a run points at /dev/null.
int g_report_fd = 2;
std::atomic<uint64_t> g_started{0};  // inputs begun; the watchdog's clock

void write_raw(int fd, const char* s) { (void)!::write(fd, s, strlen(s)); }
void report(const char* s) { write_raw(g_report_fd, s); }

void write_number(int fd, uint64_t v) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) (void)!::write(fd, &buf[--n], 1);
}

// Async-signal-safe: only write(2) and open(2).
void report_finding(const char* what) {
  report("\n== fuzz finding: ");
  report(what);
  report("\n   target ");
  report(g_current.target);
  report(" seed ");
  write_number(g_report_fd, g_current.seed);
  report(" input #");
  write_number(g_report_fd, g_current.index);
  report(" (");
  write_number(g_report_fd, g_current.input.size());
  report(" bytes)\n");
  if (g_current.crash_path[0] != 0) {
    int fd = ::open(g_current.crash_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      (void)!::write(fd, g_current.input.data(), g_current.input.size());
      ::close(fd);
      report("   input written to ");
      report(g_current.crash_path);
      report("\n");
    }
  }
}

// Points fd 2 at /dev/null, keeping the original for reports (and for
// the sanitizer's, which must not be lost).
void quiet_stderr() {
  g_report_fd = ::dup(2);
  int null = ::open("/dev/null", O_WRONLY);
  if (g_report_fd < 0 || null < 0) {
    g_report_fd = 2;
    return;
  }
  ::dup2(null, 2);
  ::close(null);
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(g_report_fd)));
#endif
}

void on_signal(int sig) {
  report_finding(sig == SIGABRT ? "abort" : "fatal signal");
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

#if defined(__SANITIZE_ADDRESS__)
void on_sanitizer_death() { report_finding("sanitizer report"); }
#endif

void install_handlers() {
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::signal(sig, on_signal);
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_set_death_callback(on_sanitizer_death);
#else
  // 2 GiB of heap and stack beyond what the program starts with.
  rlimit limit{uint64_t{3} << 30, uint64_t{3} << 30};
  ::setrlimit(RLIMIT_AS, &limit);
#endif
}

// Aborts the process when one input runs past the limit.
void start_watchdog(int timeout_seconds) {
  std::thread([timeout_seconds] {
    uint64_t seen = g_started.load();
    int still = 0;
    while (true) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      uint64_t now = g_started.load();
      still = now == seen ? still + 1 : 0;
      seen = now;
      if (still >= timeout_seconds) {
        report_finding("timeout");
        ::_exit(3);
      }
    }
  }).detach();
}

// ---- Mutation ------------------------------------------------------------------

struct Rng {
  uint64_t s;
  uint64_t next() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 2685821657736338717ULL;
  }
  size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(next() % n); }
};

constexpr size_t kMaxLen = 1 << 16;

const uint64_t kEdgeIntegers[] = {0,          1,          0x7F,       0x80,
                                  0xFF,       0x100,      0x7FFF,     0xFFFF,
                                  0x10000,    0x7FFFFFFF, 0xFFFFFFFF, 0x100000000ULL,
                                  ~uint64_t{0} >> 1, ~uint64_t{0}, 64 << 20, 0xFFFFFFF0};

void mutate_once(std::string& s, Rng& rng, const std::vector<std::string>& pool,
                 const std::vector<std::string>& dict) {
  size_t at = rng.below(s.size() + 1);
  switch (rng.below(11)) {
    case 0:  // flip a bit
      if (!s.empty()) s[rng.below(s.size())] ^= static_cast<char>(1 << rng.below(8));
      return;
    case 1:  // set a byte
      if (!s.empty()) s[rng.below(s.size())] = static_cast<char>(rng.next());
      return;
    case 2:  // insert bytes
      s.insert(at, std::string(1 + rng.below(4), static_cast<char>(rng.next())));
      return;
    case 3:  // delete a range
      if (!s.empty()) s.erase(rng.below(s.size()), 1 + rng.below(std::min<size_t>(s.size(), 16)));
      return;
    case 4:  // truncate
      s.resize(rng.below(s.size() + 1));
      return;
    case 5: {  // duplicate a range in place
      if (s.empty()) return;
      size_t from = rng.below(s.size());
      size_t len = 1 + rng.below(std::min<size_t>(s.size() - from, 64));
      s.insert(at, s.substr(from, len));
      return;
    }
    case 6: {  // splice: our head, another input's tail
      const std::string& other = pool[rng.below(pool.size())];
      s = s.substr(0, at) + other.substr(rng.below(other.size() + 1));
      return;
    }
    case 7:  // a dictionary token
      if (!dict.empty()) s.insert(at, dict[rng.below(dict.size())]);
      return;
    case 8: {  // an edge integer, little-endian, over the bytes at `at`
      uint64_t v = kEdgeIntegers[rng.below(std::size(kEdgeIntegers))];
      size_t width = size_t{1} << rng.below(4);
      for (size_t k = 0; k < width && at + k < s.size(); ++k) s[at + k] = static_cast<char>(v >> (8 * k));
      return;
    }
    case 9: {  // an edge integer as text, over a run of digits
      size_t d = at;
      while (d < s.size() && !(s[d] >= '0' && s[d] <= '9')) ++d;
      size_t e = d;
      while (e < s.size() && s[e] >= '0' && s[e] <= '9') ++e;
      std::string text = std::to_string(kEdgeIntegers[rng.below(std::size(kEdgeIntegers))]);
      if (rng.below(4) == 0) text = "-" + text;
      if (rng.below(4) == 0) text += "e308";
      s.replace(std::min(d, s.size()), e - std::min(d, s.size()), text);
      return;
    }
    case 10: {  // a long repeat: nesting, long names, many items
      if (s.empty()) return;
      size_t from = rng.below(s.size());
      std::string unit = s.substr(from, 1 + rng.below(std::min<size_t>(s.size() - from, 4)));
      size_t times = size_t{1} << (4 + rng.below(9));
      std::string run;
      for (size_t k = 0; k < times && run.size() < kMaxLen; ++k) run += unit;
      s.insert(at, run);
      return;
    }
  }
}

// Half the mutants start from a seed or corpus file (the first `fixed`
// inputs of the pool), so that accepted mutants, often small, never crowd
// the seeds' structure out.
std::string mutant(Rng& rng, const std::vector<std::string>& pool, size_t fixed,
                   const std::vector<std::string>& dict) {
  std::string s = pool[rng.below(rng.below(2) == 0 ? fixed : pool.size())];
  size_t edits = 1 + rng.below(4);
  for (size_t k = 0; k < edits; ++k) mutate_once(s, rng, pool, dict);
  if (s.size() > kMaxLen) s.resize(kMaxLen);
  return s;
}

// ---- Runs ----------------------------------------------------------------------

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every regular file under `path` (or the file itself), sorted by name.
std::vector<std::filesystem::path> files_under(const std::string& path) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(path, ec))
      if (e.is_regular_file()) out.push_back(e.path());
  } else if (std::filesystem::is_regular_file(path, ec)) {
    out.emplace_back(path);
  }
  std::sort(out.begin(), out.end());
  return out;
}

const Target* find_target(const std::string& name) {
  for (const Target& t : targets())
    if (name == t.name) return &t;
  return nullptr;
}

bool run_one(const Target& t, std::string input) {
  g_current.input = std::move(input);
  g_started.fetch_add(1);
  return t.run(g_current.input);
}

struct RunOptions {
  double seconds = 10;
  uint64_t runs = 0;  // 0: no bound but the time
  uint64_t seed = 1;
  int timeout = 10;
  std::vector<std::string> corpus;
  std::string crash_dir = ".";
};

int run_target(const Target& t, const RunOptions& o) {
  g_current.target = t.name;
  g_current.seed = o.seed;
  std::filesystem::create_directories(o.crash_dir);
  std::snprintf(g_current.crash_path, sizeof g_current.crash_path, "%s/crash-%s-seed%llu",
                o.crash_dir.c_str(), t.name, static_cast<unsigned long long>(o.seed));
  std::vector<std::string> pool;
  t.seeds(pool);
  for (const std::string& dir : o.corpus)
    for (const auto& p : files_under(dir)) pool.push_back(read_file(p));
  if (pool.empty()) pool.emplace_back();
  const size_t fixed = pool.size();
  constexpr size_t kPoolCap = 4096;

  auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  uint64_t execs = 0;
  uint64_t accepted = 0;
  for (size_t i = 0; i < fixed; ++i) {
    g_current.index = execs++;
    accepted += run_one(t, pool[i]) ? 1 : 0;
  }
  Rng rng{o.seed * 0x9E3779B97F4A7C15ULL + 1};
  while ((o.runs == 0 || execs < o.runs) && elapsed() < o.seconds) {
    for (int batch = 0; batch < 64 && (o.runs == 0 || execs < o.runs); ++batch) {
      g_current.index = execs++;
      std::string m = mutant(rng, pool, fixed, t.dictionary);
      if (!run_one(t, m)) continue;
      ++accepted;
      if (rng.below(16) != 0) continue;
      if (pool.size() < kPoolCap) {
        pool.push_back(std::move(g_current.input));
      } else {
        pool[fixed + rng.below(kPoolCap - fixed)] = std::move(g_current.input);
      }
    }
  }
  double secs = elapsed();
  std::printf("fuzz %-12s seed %llu: %llu inputs in %.1f s (%.0f/s), %llu accepted, pool %zu, 0 findings\n",
              t.name, static_cast<unsigned long long>(o.seed), static_cast<unsigned long long>(execs),
              secs, secs > 0 ? execs / secs : 0.0, static_cast<unsigned long long>(accepted),
              pool.size());
  return 0;
}

int replay(const Target& t, const std::vector<std::string>& paths) {
  g_current.target = t.name;
  size_t n = 0;
  for (const std::string& path : paths) {
    for (const auto& p : files_under(path)) {
      std::printf("replay %s %s\n", t.name, p.c_str());
      std::fflush(stdout);
      g_current.index = n++;
      run_one(t, read_file(p));
    }
  }
  std::printf("replayed %zu inputs of %s, 0 findings\n", n, t.name);
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: quendal_fuzz list\n"
               "       quendal_fuzz run TARGET [--seconds S] [--runs N] [--seed X] [--corpus DIR]...\n"
               "                        [--crash-dir DIR] [--timeout S] [--verbose]\n"
               "       quendal_fuzz replay TARGET FILE-or-DIR...\n");
  return 2;
}

}  // namespace

[[noreturn]] void fuzz_fail(const std::string& what) {
  report_finding(what.c_str());
  ::_exit(4);
}

void fuzz_note(const std::string& what) {
  report(what.c_str());
  report("\n");
}

}  // namespace quendal::fuzz

int main(int argc, char** argv) {
  using namespace quendal::fuzz;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  if (args[0] == "list") {
    for (const Target& t : targets()) std::printf("%s\n", t.name);
    return 0;
  }
  if (args.size() < 2) return usage();
  const Target* t = find_target(args[1]);
  if (t == nullptr) {
    std::fprintf(stderr, "no target %s\n", args[1].c_str());
    return 2;
  }
  RunOptions o;
  bool verbose = false;
  std::vector<std::string> rest;
  for (size_t i = 2; i < args.size(); ++i) {
    auto value = [&] { return i + 1 < args.size() ? args[++i] : std::string(); };
    if (args[i] == "--seconds") o.seconds = std::atof(value().c_str());
    else if (args[i] == "--runs") o.runs = std::strtoull(value().c_str(), nullptr, 10);
    else if (args[i] == "--seed") o.seed = std::strtoull(value().c_str(), nullptr, 10);
    else if (args[i] == "--timeout") o.timeout = std::atoi(value().c_str());
    else if (args[i] == "--corpus") o.corpus.push_back(value());
    else if (args[i] == "--crash-dir") o.crash_dir = value();
    else if (args[i] == "--verbose") verbose = true;
    else rest.push_back(args[i]);
  }
  install_handlers();
  if (!verbose) quiet_stderr();
  start_watchdog(o.timeout);
  if (args[0] == "run") return run_target(*t, o);
  if (args[0] == "replay") return replay(*t, rest);
  return usage();
}
