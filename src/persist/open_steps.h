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
struct FieldTable;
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

// Writes the notices of a replay: an unterminated group, and damage. With
// `quiet_cut_short`, a last frame cut short by the end of the file (one a
// writer may be appending) ends the log without a notice.
void report_replay(const WalReplayOutcome& outcome, const std::string& wal_path, bool quiet_cut_short);

}  // namespace quendal
