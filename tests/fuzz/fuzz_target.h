// The fuzz targets: each is a thin entry over one real reader of input
// from outside the process (SQL text, JSON, plan JSON, log and snapshot
// files, the binary index files). A target takes any bytes and must return
// normally: a refusal is an error value, never a crash, a hang or an
// unbounded allocation. A target with a cheap property (what is accepted
// writes back and rereads the same) checks it and calls `fuzz_fail` when
// it does not hold, which the driver reports like a crash.
//
// Seeds come from the engine's own writers, built when the driver starts,
// so that they follow the formats as they change; only the inputs that
// found a fault are kept, under tests/fuzz/regressions/<target>/.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quendal::fuzz {

struct Target {
  const char* name;
  // Appends the seed inputs.
  void (*seeds)(std::vector<std::string>& out);
  // Runs one input; true when the reader accepted it (the driver keeps
  // some accepted mutants as further seeds, a cheap stand-in for coverage).
  bool (*run)(std::string_view input);
  // Tokens the mutator splices in (keywords, magics, edge integers).
  std::vector<std::string> dictionary;
};

// Every target, in a fixed order.
const std::vector<Target>& targets();

// A property did not hold: reports `what` with the input and aborts.
[[noreturn]] void fuzz_fail(const std::string& what);
// A line for the run's report that is no finding (the run goes on).
void fuzz_note(const std::string& what);

// Text, plan and document targets (targets_text.cpp).
void add_text_targets(std::vector<Target>& out);
// File-format targets (targets_files.cpp).
void add_file_targets(std::vector<Target>& out);
// Checkpoint-file and manifest targets (targets_storage.cpp).
void add_storage_targets(std::vector<Target>& out);
// The remote open against an in-process store (targets_remote.cpp).
void add_remote_targets(std::vector<Target>& out);
// Damaged checkpoint directories and paged handles (targets_checkpoint.cpp).
void add_checkpoint_targets(std::vector<Target>& out);

// A scratch directory for the targets that go through files, on a memory
// filesystem where there is one; created once per process.
const std::string& scratch_dir();
// A compacted directory database holding every file kind of a checkpoint,
// under the scratch directory; built once per process.
const std::string& checkpoint_dir();

// Whole-file helpers of the seeds and the file targets; a file that cannot
// be read reads as empty.
void write_file(const std::string& path, std::string_view bytes);
std::string read_whole(const std::string& path);

}  // namespace quendal::fuzz
