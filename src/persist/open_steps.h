// The steps that the writable open (database_open.cpp) and the read-only
// open (read_only_open.cpp) of a database directory share. Each reads its
// files through a FilePath, the path of a file by its name, so that a
// read-only open that finds a committed but uninstalled checkpoint can read
// the checkpoint's files from their ".tmp" names without renaming anything.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quendal {

class Database;
class PayloadStore;
struct FieldTable;
struct PayloadSeal;
struct Snapshot;
struct WalReplayOutcome;

using FilePath = std::function<std::string(std::string_view name)>;

// The first of the three field-table copies that reads; an empty table
// when none does. A copy written by a newer version fails the open, and so
// does a read error when no later copy reads.
Result<FieldTable> load_field_table(const FilePath& path_of);

// Nodes and edges: from the snapshot, from the topology files, or both
// (the snapshot then holds the edges the files cannot); the field indexes
// and the rebuilds restore collects run once every node is in memory. A
// damaged topology file fails it.
Status bring_in_graph(Database& db, std::optional<Snapshot> snapshot, bool has_topology,
                      const FilePath& path_of);

// How the open that replayed the log dealt with its tail.
struct ReplayTail {
  // With quiet_cut_short, a last frame cut short by the end of the file
  // (one a live writer may be appending) ends the log without a notice.
  bool quiet_cut_short = false;
  // The file the damaged tail was moved to (wal.log.cut-N), if any.
  std::optional<std::string> set_aside;
  // The handle can compact (a read-only one cannot, nor clean up).
  bool can_compact = true;
};

// Block sums of payloads.bin (storage/payload_sums.h). With a seal (the
// checkpoint records sums), reads of the store are checked: the partial
// last block now, which fails with "payloads.bin is damaged at offset
// {n}", the full blocks as they are read. With `writable` the store's
// appends are summed into the sums file at `sums_path`, continued from
// what it holds; without a seal a writable store sums nothing until a
// compaction writes the sums of the whole file.
Status set_up_payload_sums(PayloadStore& store, const std::string& sums_path,
                           const std::optional<PayloadSeal>& seal, bool writable);

// Writes the notices of a replay: an unterminated group, and damage.
void report_replay(const WalReplayOutcome& outcome, const std::string& wal_path, const ReplayTail& tail);

// The notice of a log that follows another checkpoint than the one whose
// record is at `sums_path`: none of it was replayed, and it was moved to
// `set_aside` (a writable open) or left in place (a read-only one, without
// `set_aside`).
void report_stale_log(const std::string& wal_path, const std::string& sums_path,
                      const std::optional<std::string>& set_aside);

// The notice of a directory with a checkpoint whose wal.log is missing or
// empty: the open gives the checkpoint's state, and writes logged after it,
// if any were, are gone. Nothing when the log has bytes.
void report_missing_log(const std::string& wal_path);
// Its text, for a log found `missing` or else empty.
void report_absent_log(const std::string& wal_path, bool missing);

}  // namespace quendal
