// The open's check of a checkpoint (see checkpoint_check.h). Each file is
// read once and summed by the hardware CRC-32C; the files are in the page
// cache afterwards, where the open's own read or map finds them.
#include "persist/checkpoint_check.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "persist/snapshot.h"
#include "storage/checkpoint_files.h"
#include "storage/checkpoint_sums.h"
#include "storage/index/field_index_file.h"
#include "storage/payload_sums.h"
#include "storage/wal/wal_mark.h"

namespace quendal {
namespace {

// What a failed file does to the open: Required ends it, FieldTableCopy is passed over while
// another copy matches, Rebuildable is read as absent, and Unread is not checked at all.
enum class Role { Required, FieldTableCopy, Rebuildable, Unread };

// A name no rule matches is Required, so a new kind of file in the record fails the open when
// damaged unless it is given a role here. Field-index files matter only to a paged open.
Role role_of(std::string_view name, bool paged) {
  if (name == "gin.bin" || name == "search.bin") return Role::Rebuildable;
  if (parse_field_index_file_name(name)) return paged ? Role::Rebuildable : Role::Unread;
  if (name.starts_with("field_table.bin")) return Role::FieldTableCopy;
  if (name == "bm25.bin" || name == "spatialgrid.bin" || name == "vecidx.bin") return Role::Unread;
  return Role::Required;
}

std::string state_text(std::string_view name, FileState state) {
  return state == FileState::Missing ? missing_file_text(name) : damaged_file_text(name);
}

std::string notice(const std::string& text, const char* consequence) {
  return text + "; " + consequence + ".";
}

// An empty path means the file is absent, which is also how CheckpointCheck::trusted hides a
// distrusted one.
Result<bool> present(const std::string& path) {
  if (path.empty()) return false;
  return exists_in("", path);
}

// Whether the directory shows that its checkpoint had a record of sums
// (see the header).
Result<bool> record_expected(const FilePath& path_of) {
  QD_ASSIGN_OR_RETURN(bool payload_sums, present(path_of(kPayloadSumsName)));
  // payloads.sums alone proves nothing; it counts only beside a checkpoint, shown by snapshot.json
  // or nodes.bin. Otherwise the mark in wal.log decides.
  if (payload_sums) {
    QD_ASSIGN_OR_RETURN(bool snapshot, present(path_of(kSnapshotFileName)));
    QD_ASSIGN_OR_RETURN(bool nodes, present(path_of("nodes.bin")));
    if (snapshot || nodes) return true;
  }
  const std::string log = path_of("wal.log");
  QD_ASSIGN_OR_RETURN(bool has_log, present(log));
  if (!has_log) return false;
  QD_ASSIGN_OR_RETURN(LogMark mark, read_log_mark(log));
  return std::holds_alternative<LogOfCheckpoint>(mark);
}

}  // namespace

void CheckpointCheck::write_notices() const {
  for (const std::string& line : notices) std::fprintf(stderr, "quendal: %s\n", line.c_str());
  std::fflush(stderr);
}

FilePath CheckpointCheck::trusted(FilePath path_of) const {
  if (distrusted.empty()) return path_of;
  // The returned function owns its copies of the names and of the inner lookup, so it may outlive
  // this check.
  return [inner = std::move(path_of), names = distrusted](std::string_view name) -> std::string {
    if (std::find(names.begin(), names.end(), name) != names.end()) return {};
    return inner(name);
  };
}

Result<CheckpointCheck> check_checkpoint(const std::string& dir, const FilePath& path_of,
                                         const CheckOptions& options) {
  CheckpointCheck out;
  const std::string sums_path = path_of(kCheckpointSumsName);
  std::optional<std::string> bytes;
  if (!sums_path.empty()) {
    QD_ASSIGN_OR_RETURN(bytes, read_file_in("", sums_path));
  }
  // Reached both when the lookup gives no path and when the file is not there. If nothing shows
  // that a record existed, the result goes back with `recorded` false and no file checked.
  if (!bytes) {
    QD_ASSIGN_OR_RETURN(bool expected, record_expected(path_of));
    if (expected) return make_error(missing_file_text(kCheckpointSumsName));
    return out;
  }
  QD_ASSIGN_OR_RETURN(CheckpointSums sums, decode_checkpoint_sums(*bytes));
  return check_recorded_files(
      sums, [&](const FileSum& sum) { return check_file(path_of(sum.name), sum); }, dir, options);
}

Result<CheckpointCheck> check_recorded_files(const CheckpointSums& sums, const FileStateOf& state_of,
                                             const std::string& dir, const CheckOptions& options) {
  CheckpointCheck out;
  out.recorded = true;
  out.identity = sums.identity;

  std::optional<FileState> table_failure;
  bool table_intact = false;
  std::vector<std::pair<std::string, FileState>> passed_over;
  for (const FileSum& sum : sums.files) {
    const Role role = role_of(sum.name, options.paged);
    // Skipped before state_of is called, so these files cost no read and cannot fail the open.
    if (role == Role::Unread) continue;
    QD_ASSIGN_OR_RETURN(FileState state, state_of(sum));
    switch (role) {
      case Role::Required:
        if (state != FileState::Intact) return make_error(state_text(sum.name, state));
        break;
      case Role::FieldTableCopy:
        if (state == FileState::Intact) {
          table_intact = true;
        } else {
          // The first failure is kept for the error below: with one copy missing and the next
          // damaged, the table is reported as missing.
          if (!table_failure) table_failure = state;
          out.distrusted.push_back(sum.name);
          passed_over.emplace_back(sum.name, state);
        }
        break;
      case Role::Rebuildable:
        if (state == FileState::Intact) break;
        out.notices.push_back(notice(state_text(sum.name, state), "its index is rebuilt from the documents"));
        out.distrusted.push_back(sum.name);
        if (options.writable) {
          // The file goes before its entry in the record. If the open stops between the two steps,
          // the next one finds a recorded file missing, which for this role again means a rebuild
          // and not a failure.
          QD_TRY(remove_in(dir, sum.name));
          QD_TRY(refresh_checkpoint_sum(dir, sum.name));
        }
        break;
      case Role::Unread:
        break;
    }
  }
  // Decided after the loop, since an intact copy may come later in the record than a failed one.
  if (table_failure && !table_intact) return make_error(state_text("field_table.bin", *table_failure));
  const FileSum* payload = sums.find("payloads.bin");
  // Both files are Required, so a mismatch in either has already returned above; the seal is
  // therefore built from recorded values that matched.
  if (payload && payload->tail_summed && sums.find(kPayloadSumsName))
    out.payload_seal = PayloadSeal{payload->size, payload->crc};
  // These wait until here because only now is it known that another copy matched; they follow the
  // index notices whatever the record order.
  for (const auto& [name, state] : passed_over)
    out.notices.push_back(notice(state_text(name, state), "another copy is read"));
  return out;
}

}  // namespace quendal
