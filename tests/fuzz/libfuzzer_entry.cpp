// The fuzz targets under libFuzzer: coverage feedback in place of the
// seeded driver's blind mutation, with the same targets, seeds and
// dictionaries. One program serves every target; the environment names it:
//
//   QUENDAL_FUZZ_TARGET=<target> quendal_libfuzzer [libFuzzer flags] CORPUS...
//   QUENDAL_FUZZ_TARGET=<target> QUENDAL_FUZZ_PREPARE=<dir> quendal_libfuzzer
//
// The second form writes the target's seeds to <dir>/seeds and its
// dictionary to <dir>/dict (libFuzzer's format) and exits, so that the run
// can be given both (scripts/libfuzzer_run.sh does this per target). A
// failed property (fuzz_fail) prints its text through the sanitizer's
// report channel, which libFuzzer keeps open when it closes stderr, and
// aborts: libFuzzer reports it as a crash and saves the input. Notes go to
// standard error as it was at the start.
#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz_target.h"

namespace quendal::fuzz {
namespace {

const Target* g_target = nullptr;
// Standard error as it was before libFuzzer closed it (-close_fd_mask=2).
int g_note_fd = 2;

// A dictionary entry in libFuzzer's syntax: a quoted string with \xNN for
// every byte that is not plain printable ASCII.
std::string dict_entry(std::string_view token) {
  std::string out = "\"";
  for (unsigned char c : token) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out + "\"";
}

void prepare(const Target& t, const std::string& dir) {
  std::filesystem::create_directories(dir + "/seeds");
  std::vector<std::string> seeds;
  t.seeds(seeds);
  for (size_t i = 0; i < seeds.size(); ++i) write_file(dir + "/seeds/seed-" + std::to_string(i), seeds[i]);
  std::string dict;
  for (const std::string& token : t.dictionary)
    if (!token.empty()) dict += dict_entry(token) + "\n";
  write_file(dir + "/dict", dict);
}

}  // namespace

[[noreturn]] void fuzz_fail(const std::string& what) {
  std::string text = "quendal fuzz property failed: " + what;
  __sanitizer_report_error_summary(text.c_str());
  std::abort();
}

void fuzz_note(const std::string& what) {
  std::string line = what + "\n";
  (void)!::write(g_note_fd, line.data(), line.size());
}

}  // namespace quendal::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace quendal::fuzz;
  const char* name = std::getenv("QUENDAL_FUZZ_TARGET");
  for (const Target& t : targets())
    if (name && t.name == std::string_view(name)) g_target = &t;
  if (!g_target) {
    std::fprintf(stderr, "QUENDAL_FUZZ_TARGET must name a target; the targets are:\n");
    for (const Target& t : targets()) std::fprintf(stderr, "  %s\n", t.name);
    std::exit(2);
  }
  g_note_fd = ::dup(2);
  if (g_note_fd < 0) g_note_fd = 2;
  if (const char* dir = std::getenv("QUENDAL_FUZZ_PREPARE")) {
    prepare(*g_target, dir);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)quendal::fuzz::g_target->run(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
