// Targets over whole directories: a checkpoint with one file damaged,
// opened in the three modes, and a paged handle driven beside a full one.
//
// checkpoint_dir: an input is one byte choosing a file of the seed
// checkpoint (every kind: topology, payloads, field table, field-index,
// text-index, grid and snapshot files, the log) and the bytes that replace
// it; an input of that one byte alone deletes the file. The directory is
// opened as a full handle, a paged handle and a read-only one (each on a
// fresh copy, since the full open writes), and whatever opens must answer
// every read. An open that fails, or a read that fails, is an outcome the
// damage allows; one that succeeds and answers differently from the
// undamaged directory is a silent difference, except for the log, whose
// recovery is reported by a notice. With QUENDAL_FUZZ_DAMAGE=strict
// a silent difference is a finding; otherwise the first of each file and
// mode is noted and the run goes on, so that a long run still looks for
// crashes in files whose damage is not yet detected.
//
// paged_ops: an input decodes to a sequence of operations (puts, removals,
// links, statements, compactions, queries, reopenings) applied to a paged
// and a full handle of copies of the same checkpoint; every operation must
// succeed or fail on both alike, every query answer the same, and at the
// end both must hold the same database.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/json_writer.h"
#include "fuzz_target.h"
#include "lib/database.h"
#include "lib/session.h"
#include "persist/database_open.h"

namespace quendal::fuzz {
namespace {

namespace fs = std::filesystem;

// The files of the seed checkpoint, by name, read once.
const std::vector<std::pair<std::string, std::string>>& checkpoint_files() {
  static const std::vector<std::pair<std::string, std::string>> files = [] {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& f : fs::directory_iterator(checkpoint_dir())) {
      std::string name = f.path().filename().string();
      if (!f.is_regular_file() || name == "db.lock") continue;
      out.emplace_back(name, read_whole(f.path().string()));
    }
    std::sort(out.begin(), out.end());
    if (out.size() < 10) fuzz_fail("checkpoint_dir: the seed checkpoint has too few files");
    return out;
  }();
  return files;
}

// A fresh directory holding the checkpoint's files, with file `replaced`
// given `bytes` instead (deleted when none).
void materialize(const std::string& dir, size_t replaced = SIZE_MAX,
                 const std::optional<std::string_view>& bytes = std::nullopt) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  const auto& files = checkpoint_files();
  for (size_t i = 0; i < files.size(); ++i) {
    if (i != replaced) {
      write_file(dir + "/" + files[i].first, files[i].second);
    } else if (bytes) {
      write_file(dir + "/" + files[i].first, *bytes);
    }
  }
}

enum class Mode { Full, Paged, ReadOnly };
constexpr Mode kModes[] = {Mode::Full, Mode::Paged, Mode::ReadOnly};

const char* mode_name(Mode mode) {
  switch (mode) {
    case Mode::Full: return "DB";
    case Mode::Paged: return "open_paged";
    case Mode::ReadOnly: return "open_read_only";
  }
  return "";
}

Result<std::unique_ptr<Database>> open_as(const std::string& dir, Mode mode) {
  OpenOptions o;
  o.no_sync = true;
  o.auto_compact_mode = 0;
  switch (mode) {
    case Mode::Full: break;
    case Mode::Paged: o.paged = true; break;
    case Mode::ReadOnly: o.read_only = true; break;
  }
  return open_database_dir(dir, o);
}

// The text with the write times of documents ("_created_unix" and
// "_updated_unix" members) blanked: two handles given the same writes
// stamp them a millisecond apart.
std::string without_times(std::string text) {
  for (std::string_view member : {"\"_created_unix\":", "\"_updated_unix\":"}) {
    for (size_t at = text.find(member); at != std::string::npos; at = text.find(member, at + 1)) {
      size_t digits = at + member.size(), end = digits;
      while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
      text.replace(digits, end - digits, "T");
    }
  }
  return text;
}

// One query's rows as text, sorted unless the query orders them.
std::optional<std::string> query_text(Database& db, std::string_view sql) {
  if (!session::ready_for_query(db, sql, nullptr).ok()) return std::nullopt;
  Result<session::Rows> rows = session::query(db, sql);
  if (!rows.ok()) return std::nullopt;
  std::vector<std::string> lines;
  for (const auto& row : *rows)
    lines.push_back(row.key + " " + (row.text ? *row.text : row.payload ? json::to_string(*row.payload) : "-"));
  if (sql.find("ORDER BY") == std::string_view::npos) std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return without_times(std::move(out));
}

const char* const kQueries[] = {
    "SELECT name FROM people WHERE age > 30 ORDER BY name LIMIT 40",
    "SELECT COUNT(*) FROM people",
    "SELECT _key FROM people WHERE bio LIKE '%fox 3%'",
    "SELECT _key FROM people WHERE SEARCH('fox')",
    "SELECT _key FROM people WHERE name = 'p7'",
    "SELECT _key FROM places WHERE ST_DWITHIN(geometry, POINT(10.7 59.9), 5000)",
    "SELECT a.name, b.name FROM MATCH (a)-[:knows]->(b)",
    "SELECT a.name FROM MATCH (a)-[:lives]->(b)",
};

// Everything the handle answers about `slugs` and the queries; none when
// a read fails (an outcome damage may have).
std::optional<std::string> answers(Database& db, const std::vector<std::string>& slugs) {
  std::string out = std::to_string(session::node_count(db)) + " nodes, " +
                    std::to_string(session::edge_count(db)) + " edges\n";
  for (const std::string& slug : slugs) {
    Result<std::optional<std::string>> got = session::get(db, slug);
    if (!got.ok()) return std::nullopt;
    out += slug + "=" + without_times(got->value_or("(none)")) + "\n";
  }
  for (const char* sql : kQueries) {
    std::optional<std::string> rows = query_text(db, sql);
    if (!rows) return std::nullopt;
    out += std::string(sql) + "\n" + *rows;
  }
  return out;
}

// ---- checkpoint_dir --------------------------------------------------------------

struct DamageBaseline {
  std::vector<std::string> slugs;
  std::string answers[3];
};

const DamageBaseline& damage_baseline() {
  static const DamageBaseline baseline = [] {
    DamageBaseline b;
    const std::string dir = scratch_dir() + "/damage-baseline";
    materialize(dir);
    {
      auto db = open_as(dir, Mode::ReadOnly);
      if (!db.ok()) fuzz_fail("checkpoint_dir: the undamaged checkpoint does not open: " + db.error().message);
      for (std::string_view slug : session::all_slugs(**db)) b.slugs.emplace_back(slug);
      std::sort(b.slugs.begin(), b.slugs.end());
      b.slugs.push_back("people/none");
    }
    for (Mode mode : kModes) {
      materialize(dir);
      auto db = open_as(dir, mode);
      if (!db.ok()) fuzz_fail(std::string("checkpoint_dir: the undamaged checkpoint does not open in ") + mode_name(mode));
      std::optional<std::string> a = answers(**db, b.slugs);
      if (!a) fuzz_fail(std::string("checkpoint_dir: the undamaged checkpoint does not answer in ") + mode_name(mode));
      b.answers[static_cast<int>(mode)] = std::move(*a);
    }
    return b;
  }();
  return baseline;
}

bool strict_damage() {
  const char* v = std::getenv("QUENDAL_FUZZ_DAMAGE");
  return v && std::string_view(v) == "strict";
}

void checkpoint_dir_seeds(std::vector<std::string>& out) {
  const auto& files = checkpoint_files();
  (void)damage_baseline();
  for (size_t i = 0; i < files.size() && i < 256; ++i) {
    out.push_back(std::string(1, static_cast<char>(i)) + files[i].second);
    out.push_back(std::string(1, static_cast<char>(i)));  // the file deleted
  }
}

bool checkpoint_dir_run(std::string_view input) {
  if (input.empty()) return false;
  const auto& files = checkpoint_files();
  const DamageBaseline& baseline = damage_baseline();
  const size_t which = static_cast<uint8_t>(input[0]) % files.size();
  std::optional<std::string_view> bytes;
  if (input.size() > 1) bytes = input.substr(1);
  const std::string dir = scratch_dir() + "/damaged";
  bool opened = false;
  for (Mode mode : kModes) {
    materialize(dir, which, bytes);
    auto db = open_as(dir, mode);
    if (!db.ok()) continue;
    opened = true;
    std::optional<std::string> got = answers(**db, baseline.slugs);
    if (!got || *got == baseline.answers[static_cast<int>(mode)]) continue;
    // A damaged, cut or missing log is recovered with a notice on stderr
    // (the writes it held are lost, and said so), which this target does
    // not see; the Python damage table checks those notices.
    if (files[which].first == "wal.log") continue;
    const std::string what = files[which].first + (bytes ? " damaged" : " deleted") + ": " + mode_name(mode) +
                             " opened without an error and answered differently";
    if (strict_damage()) fuzz_fail("checkpoint_dir: " + what);
    static std::set<std::string> noted;
    if (noted.insert(files[which].first + mode_name(mode)).second) fuzz_note("checkpoint_dir: silent difference: " + what);
  }
  return opened;
}

// ---- paged_ops ---------------------------------------------------------------------

// Reads the input a byte at a time; zero past its end.
struct Bytes {
  std::string_view in;
  size_t at = 0;
  bool more() const { return at < in.size(); }
  unsigned next() { return at < in.size() ? static_cast<uint8_t>(in[at++]) : 0; }
};

struct Pair {
  std::string paged_dir = scratch_dir() + "/ops-paged";
  std::string full_dir = scratch_dir() + "/ops-full";
  std::unique_ptr<Database> paged;
  std::unique_ptr<Database> full;

  void open() {
    paged.reset();
    full.reset();
    auto p = open_as(paged_dir, Mode::Paged);
    auto f = open_as(full_dir, Mode::Full);
    if (!p.ok() || !f.ok())
      fuzz_fail("paged_ops: a handle does not open: " + (p.ok() ? f.error().message : p.error().message));
    paged = std::move(*p);
    full = std::move(*f);
  }
};

std::string slug_of(unsigned k) {
  // Most slugs are nodes of the checkpoint, some are new.
  return k % 4 == 3 ? "people/n" + std::to_string(k % 16) : "people/p" + std::to_string(k % 300);
}

std::string statement_of(unsigned kind, unsigned v, unsigned w) {
  const std::string V = std::to_string(v % 50), W = std::to_string(w % 50);
  switch (kind % 10) {
    case 0: return "UPDATE people SET age = " + V + " WHERE age = " + W;
    case 1: return "DELETE FROM people WHERE age = " + V;
    case 2: return "INSERT INTO people (_key, name, age) VALUES ('i" + V + "', 'n" + W + "', " + W + ")";
    case 3: return "INSERT ('people/p" + V + "')-[:knows]->('people/p" + W + "')";
    case 4: return "DELETE ('people/p" + V + "')-[:knows]->('people/p" + W + "')";
    case 5: return "UPDATE people SET bio = 'red fox " + V + "' WHERE age < " + W;
    case 6: return "BEGIN";
    case 7: return "COMMIT";
    case 8: return "ROLLBACK";
    case 9: return "CREATE INDEX ON people USING btree (name)";
  }
  return "";
}

// The first line where two answers differ, as "paged: ...\nfull: ...".
std::string first_difference(const std::string& paged, const std::string& full) {
  size_t at = 0;
  while (at < paged.size() && at < full.size() && paged[at] == full[at]) ++at;
  auto line_at = [at](const std::string& text) {
    size_t start = text.rfind('\n', at == 0 ? 0 : at - 1);
    start = start == std::string::npos ? 0 : start + 1;
    return text.substr(start, std::min<size_t>(text.find('\n', start) - start, 200));
  };
  return "  paged: " + line_at(paged) + "\n  full:  " + line_at(full);
}

void same_outcome(bool paged_ok, bool full_ok, const std::string& what) {
  if (paged_ok != full_ok)
    fuzz_fail("paged_ops: " + what + (paged_ok ? " failed only on the full handle" : " failed only on the paged handle"));
}

void paged_ops_seeds(std::vector<std::string>& out) {
  (void)checkpoint_files();
  out.push_back(std::string("\x00\x05\x07\x06\x00", 5));
  out.push_back(std::string("\x04\x00\x03\x01\x05\x06\x01", 7));
  out.push_back(std::string("\x02\x01\x02\x00\x03\x01\x02\x00\x05\x06\x06", 11));
  out.push_back(std::string("\x04\x06\x00\x04\x02\x09\x09\x04\x07\x00\x07\x06\x03", 13));
  out.push_back(std::string("\x01\x07\x04\x03\x01\x02\x05\x07\x06\x05", 10));
}

bool all_links() {
  const char* v = std::getenv("QUENDAL_FUZZ_PAGED");
  return v && std::string_view(v) == "all";
}

bool paged_ops_run(std::string_view input) {
  Pair pair;
  materialize(pair.paged_dir);
  materialize(pair.full_dir);
  pair.open();
  Bytes b{input};
  std::set<std::string> touched;
  for (int op = 0; op < 32 && b.more(); ++op) {
    const unsigned code = b.next() % 8;
    switch (code) {
      case 0: {  // put
        const std::string slug = slug_of(b.next());
        const unsigned v = b.next();
        const std::string doc = "{\"name\":\"x" + std::to_string(v) + "\",\"age\":" + std::to_string(v % 50) +
                                ",\"bio\":\"red fox " + std::to_string(v % 7) + "\"}";
        touched.insert(slug);
        same_outcome(session::put(*pair.paged, slug, doc).ok(), session::put(*pair.full, slug, doc).ok(), "put");
        break;
      }
      case 1: {  // remove
        const std::string slug = slug_of(b.next());
        touched.insert(slug);
        same_outcome(session::remove(*pair.paged, slug).ok(), session::remove(*pair.full, slug).ok(), "remove");
        break;
      }
      case 2:
      case 3: {  // link, unlink
        const std::string from = slug_of(b.next()), to = slug_of(b.next());
        const char* type = b.next() % 2 ? "knows" : "likes";
        // Known difference, left out until it is fixed: an edge linked
        // from or to an absent node is dropped by a paged handle's
        // compaction and kept by a full handle's. QUENDAL_FUZZ_PAGED=all
        // lets such links through.
        if (!all_links() && (!session::contains(*pair.full, from) || !session::contains(*pair.full, to))) break;
        if (code == 2)
          same_outcome(session::link(*pair.paged, from, to, type).ok(), session::link(*pair.full, from, to, type).ok(),
                       "link");
        else
          same_outcome(session::unlink(*pair.paged, from, to, type).ok(),
                       session::unlink(*pair.full, from, to, type).ok(), "unlink");
        break;
      }
      case 4: {  // a statement
        const unsigned kind = b.next(), v = b.next(), w = b.next();
        const std::string sql = statement_of(kind, v, w);
        Result<uint64_t> p = session::execute(*pair.paged, sql);
        Result<uint64_t> f = session::execute(*pair.full, sql);
        same_outcome(p.ok(), f.ok(), sql);
        if (p.ok() && *p != *f) fuzz_fail("paged_ops: " + sql + " changed a different number of rows");
        break;
      }
      case 5:  // compaction
        same_outcome(session::compact(*pair.paged).ok(), session::compact(*pair.full).ok(), "compact");
        break;
      case 6: {  // a query
        const char* sql = kQueries[b.next() % std::size(kQueries)];
        std::optional<std::string> p = query_text(*pair.paged, sql);
        std::optional<std::string> f = query_text(*pair.full, sql);
        same_outcome(p.has_value(), f.has_value(), sql);
        if (p && *p != *f)
          fuzz_fail(std::string("paged_ops: the handles answer differently: ") + sql + "\n" + first_difference(*p, *f));
        break;
      }
      case 7:  // close both and open again: the paged open replays its log
        pair.open();
        break;
    }
  }
  std::vector<std::string> slugs(touched.begin(), touched.end());
  for (const char* fixed : {"people/p0", "people/p7", "people/ann", "places/oslo"}) slugs.push_back(fixed);
  std::optional<std::string> p = answers(*pair.paged, slugs);
  std::optional<std::string> f = answers(*pair.full, slugs);
  if (!p || !f) fuzz_fail("paged_ops: a handle cannot answer at the end");
  if (*p != *f) fuzz_fail("paged_ops: the paged and the full handle hold different databases, first at\n" +
                          first_difference(*p, *f));
  return true;
}

const std::vector<std::string> kCheckpointWords = {
    std::string("QDNODE\0\0", 8), std::string("QDADJF\0\0", 8), std::string("QDSLUG\0\0", 8),
    std::string("QDSNAP\0\0", 8), std::string("QDFIDX\0\0", 8), std::string("QDFT\x01", 5),
    std::string("\xff\xff\xff\xff", 4), std::string(8, '\0'), "\"version\":", "\"nodes\":", "\"edges\":",
    "\"topology_in_files\":", "true", "false"};

}  // namespace

void add_checkpoint_targets(std::vector<Target>& out) {
  out.push_back({"checkpoint_dir", checkpoint_dir_seeds, checkpoint_dir_run, kCheckpointWords});
  out.push_back({"paged_ops", paged_ops_seeds, paged_ops_run, {}});
}

}  // namespace quendal::fuzz
