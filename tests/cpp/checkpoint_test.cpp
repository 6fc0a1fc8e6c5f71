// Checkpoints: the checkpoint.commit codec, the field-index file, restore's
// field indexes over nodes that arrive after it, and the recovery of a
// compaction stopped after each of its file operations.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <tuple>

#include "common/hash.h"
#include "lib/database.h"
#include "lib/test_hooks.h"
#include "persist/database_open.h"
#include "persist/restore.h"
#include "storage/checkpoint_files.h"
#include "storage/index/field_index_file.h"
#include "storage/index/ordered_index.h"
#include "storage/wal/wal_mark.h"
#include "temp_dir.h"
#include "test_support.h"

using namespace quendal;
using test_support::put;

namespace {

using test_support::TempDir;

// ---- checkpoint.commit --------------------------------------------------------

TEST(CheckpointCommit, RoundTripsAndRefusesDamageAndNewerVersions) {
  CheckpointCommit c{1234, 0xDEADBEEF, {"nodes.bin", "snapshot.json"}, {"fieldidx_1_61.bin"}};
  const std::string bytes = encode_checkpoint_commit(c);
  // The length is given because the literal contains NUL bytes, at which a plain C string would
  // end.
  ASSERT_EQ(bytes.substr(0, 8), std::string("QDCKPT\0\0", 8));
  Result<CheckpointCommit> back = decode_checkpoint_commit(bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(std::tie(back->superseded_len, back->superseded_crc, back->install, back->remove),
            std::tie(c.superseded_len, c.superseded_crc, c.install, c.remove));

  std::string flipped = bytes;
  flipped[20] ^= 1;
  std::string newer = bytes;
  // The rest of the image is unchanged, so it no longer agrees with itself, yet the expected
  // answer is the newer-version text. The version therefore has to be judged before the damage
  // check.
  newer[8] = 2;
  // One byte missing at the end, one flipped bit, a bare start of the magic, and an image of zeros
  // all get the same message.
  for (const std::string& damaged : {bytes.substr(0, bytes.size() - 1), flipped, std::string("QDCKPT"),
                                     std::string(bytes.size(), '\0')}) {
    Result<CheckpointCommit> r = decode_checkpoint_commit(damaged);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "checkpoint.commit is damaged");
  }
  Result<CheckpointCommit> r = decode_checkpoint_commit(newer);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, newer_format_text("checkpoint", 2, 1));
  // The comparison above uses the same helper as the code under test may, so the wording itself is
  // pinned here.
  EXPECT_TRUE(r.error().message.starts_with(
      "this database was written by a newer quendal (checkpoint format v2; this build supports up to v1)."));
}

// A directory under a name the checkpoint renames or deletes is left where
// it is, and the refusal names it; a missing file is still no error.
TEST(CheckpointFileOps, ADirectoryInTheWayIsRefusedByItsPath) {
  TempDir dir;
  dir.create();
  // This directory stands at the source of a rename, the next one at a target; both ends have to
  // be checked.
  std::filesystem::create_directory(dir.file("nodes.bin.tmp"));
  std::filesystem::create_directory(dir.file("dict.bin"));
  dir.write("dict.bin.tmp", "new");
  const std::string refusal = "` is a directory, not a checkpoint file; move it out of the database directory";
  auto refused = [&](const Status& s, const char* name) {
    // The assertion leaves only this lambda, which is enough to keep error() from being called on
    // a successful status.
    ASSERT_FALSE(s.ok()) << name;
    EXPECT_EQ(s.error().message, "quendal: `" + dir.file(name) + refusal);
  };
  refused(rename_in(dir.path(), "nodes.bin.tmp", "nodes.bin"), "nodes.bin.tmp");
  EXPECT_FALSE(std::filesystem::exists(dir.file("nodes.bin")));  // not installed
  refused(rename_in(dir.path(), "dict.bin.tmp", "dict.bin"), "dict.bin");
  // The refused rename leaves the new file complete under its temporary name.
  EXPECT_EQ(dir.read("dict.bin.tmp"), "new");
  refused(remove_in(dir.path(), "nodes.bin.tmp"), "nodes.bin.tmp");
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("nodes.bin.tmp")));
  // Removing what is already gone succeeds, so a removal can be repeated.
  EXPECT_TRUE(remove_in(dir.path(), "missing.bin").ok());
  EXPECT_TRUE(remove_in(dir.path(), "dict.bin.tmp").ok());
}

// ---- Field-index files --------------------------------------------------------

IndexKey num(double v) { return IndexKey{IndexKey::Number{v}}; }
IndexKey str(std::string s) { return IndexKey{IndexKey::Str{std::move(s)}}; }
IndexKey null_key() { return IndexKey{IndexKey::Null{}}; }
IndexKey boolean(bool b) { return IndexKey{IndexKey::Bool{b}}; }

// Sorts by key first, so tests may list entries in any order, then goes through the encoded bytes
// instead of using the entries directly. A failed decode is reported and yields an empty file, so
// the caller can go on.
FieldIndexFile file_of(std::vector<IndexEntry> entries) {
  std::sort(entries.begin(), entries.end(), [](const IndexEntry& a, const IndexEntry& b) { return a.key < b.key; });
  std::optional<FieldIndexFile> f = FieldIndexFile::from_bytes(encode_field_index_entries(entries));
  EXPECT_TRUE(f.has_value());
  return f ? std::move(*f) : FieldIndexFile{};
}

// `false` asks for ascending key order.
std::vector<IndexKey> keys_of(const FieldIndexFile& f) {
  std::vector<IndexKey> out;
  for (const IndexEntry& e : f.scan_ordered(false)) out.push_back(e.key);
  return out;
}

TEST(FieldIndexFile, EmptyIndexIsSixteenBytesAndAnswersNothing) {
  const std::string bytes = encode_field_index_entries({});
  // Eight bytes of magic followed by eight zero bytes; no table, keys or ids come after.
  EXPECT_EQ(bytes, std::string("QDFIDX\0\0\0\0\0\0\0\0\0\0", 16));
  FieldIndexFile f = file_of({});
  EXPECT_FALSE(f.lookup(null_key()));
  EXPECT_TRUE(f.range(IndexBound{IndexBound::Unbounded{}}, IndexBound{IndexBound::Unbounded{}}).empty());
  EXPECT_TRUE(f.scan_ordered(true).empty());
}

TEST(FieldIndexFile, KeysAreWrittenInIndexKeyOrder) {
  FieldIndexFile f = file_of({{boolean(false), {1}}, {num(3.5), {2}}, {num(-2.0), {3}}, {null_key(), {4}},
                              {str("ab"), {5}}, {str("a"), {6}}, {num(0.0), {7}}, {num(-0.0), {8}}});
  std::vector<IndexKey> keys = keys_of(f);
  // Kinds come first, in the order null, boolean, number, string; values are ordered only within
  // their kind. Negative zero is a key of its own and sorts before zero.
  std::vector<IndexKey> want = {null_key(), boolean(false), num(-2.0), num(-0.0), num(0.0), num(3.5),
                                str("a"), str("ab")};
  ASSERT_EQ(keys.size(), want.size());
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_TRUE(keys[i] == want[i]) << i;
  // Plain floating-point equality takes -0.0 for 0.0, so the loop above might not tell them apart;
  // the sign bit does.
  EXPECT_TRUE(std::signbit(std::get<IndexKey::Number>(keys[3].kind).value));
}

TEST(FieldIndexFile, KeyBytesArePaddedBeforeTheIds) {
  const std::string bytes = encode_field_index_entries({{null_key(), {1}}, {boolean(true), {2}}, {num(1.0), {3}}});
  // 16 + 3 * 24 = 88 bytes of header and table, 12 of keys, 4 of padding.
  ASSERT_EQ(bytes.size(), 88u + 12 + 4 + 3 * 8);
  // The keys end at 100, and four zero bytes bring the ids to 104, a multiple of 8.
  EXPECT_EQ(bytes.substr(100, 4), std::string(4, '\0'));
  std::optional<FieldIndexFile> f = FieldIndexFile::from_bytes(bytes);
  ASSERT_TRUE(f);
  // The third key's id is read back from behind the padding, so the reader has to skip the same
  // four bytes as the writer adds.
  EXPECT_EQ(f->lookup(num(1.0)), std::vector<NodeId>{3});
}

TEST(FieldIndexFile, RangesAndScans) {
  FieldIndexFile f = file_of({{num(1), {7, 9}}, {num(2), {4}}, {num(3), {5}}, {num(5), {6}}});
  auto inc = [](double v) { return IndexBound{IndexBound::Included{num(v)}}; };
  auto exc = [](double v) { return IndexBound{IndexBound::Excluded{num(v)}}; };
  const IndexBound all{IndexBound::Unbounded{}};
  struct Case {
    IndexBound lower, upper;
    std::vector<NodeId> ids;
  };
  // Crossed bounds, and equal bounds with one side excluded, give nothing instead of an error. 2.5
  // is no key and still works as a bound. Ids come out in key order, hence 7, 9, 4 and not sorted
  // by id.
  for (const Case& c : std::vector<Case>{{inc(5), inc(3), {}},
                                         {inc(3), exc(3), {}},
                                         {inc(3), inc(3), {5}},
                                         {exc(2.5), all, {5, 6}},
                                         {all, exc(3), {7, 9, 4}},
                                         {exc(1), inc(5), {4, 5, 6}}})
    EXPECT_EQ(f.range(c.lower, c.upper), c.ids);
  std::vector<IndexEntry> down = f.scan_ordered(true);
  ASSERT_EQ(down.size(), 4u);
  EXPECT_EQ(down[2].ids, (std::vector<NodeId>{4}));
  // A descending scan reverses the keys but not the ids under one key.
  EXPECT_EQ(down[3].ids, (std::vector<NodeId>{7, 9}));
}

TEST(FieldIndexFile, DecodesOddKeysAndRefusesImagesThatReachPastTheirEnd) {
  // A number key whose value is cut short, four bytes where eight are due, reads as null, as do an
  // empty key and the unknown tag 7 below.
  EXPECT_TRUE(decode_field_key(std::string("\2\0\0\0\0", 5)) == null_key());
  EXPECT_TRUE(decode_field_key("") == null_key());
  // The boolean's byte is 2 here, and it still counts as true.
  EXPECT_TRUE(decode_field_key(std::string("\1\2", 2)) == boolean(true));
  // A byte that is not valid UTF-8 is replaced by U+FFFD, encoded as EF BF BD.
  EXPECT_TRUE(decode_field_key("\3a\xff") == str("a\xef\xbf\xbd"));
  EXPECT_TRUE(decode_field_key("\7x") == null_key());
  const std::string good = encode_field_index_entries({{str("abc"), {1, 2}}});
  EXPECT_FALSE(FieldIndexFile::from_bytes(good.substr(0, good.size() - 1)));
  // The cut falls inside the one table entry, which spans bytes 16 to 39.
  EXPECT_FALSE(FieldIndexFile::from_bytes(good.substr(0, 30)));
  std::string huge = good;
  // Raises the entry count to at least 255, whose table alone would take 255 * 24 = 6120 bytes,
  // far more than the image has.
  huge[8] = '\xff';
  EXPECT_FALSE(FieldIndexFile::from_bytes(huge));
  EXPECT_FALSE(FieldIndexFile::from_bytes("QDFIDX\0"));
}

TEST(FieldIndexFile, FileNames) {
  // The field name is written in hex, so `ab` becomes 6162 and any name is usable in a file name.
  EXPECT_EQ(field_index_file_name(seahash("c"), "ab"), "fieldidx_" + std::to_string(seahash("c")) + "_6162.bin");
  using Parsed = std::optional<std::pair<uint64_t, std::string>>;
  // Parsing is looser than writing: leading zeros, a plus sign and hex digits of either case are
  // accepted.
  EXPECT_EQ(parse_field_index_file_name("fieldidx_007_61.bin"), (Parsed{{7, "a"}}));
  EXPECT_EQ(parse_field_index_file_name("fieldidx_+7_61.bin"), (Parsed{{7, "a"}}));
  EXPECT_EQ(parse_field_index_file_name("fieldidx_7_C3A9.bin"), (Parsed{{7, "\xc3\xa9"}}));
  EXPECT_EQ(parse_field_index_file_name("fieldidx_7_c3a9.bin"), (Parsed{{7, "\xc3\xa9"}}));
  // In order: an odd number of hex digits, no hex, an empty number, a negative number, bytes that
  // are not UTF-8, a number above 64 bits, and a missing separator.
  for (const char* bad : {"fieldidx_7_6.bin", "fieldidx_7_zz.bin", "fieldidx__61.bin", "fieldidx_-7_61.bin",
                          "fieldidx_7_ff.bin", "fieldidx_99999999999999999999_61.bin", "fieldidx_761.bin"})
    EXPECT_EQ(parse_field_index_file_name(bad), std::nullopt) << bad;
}

// ---- Restore ------------------------------------------------------------------

schema::TableSchema ranged(std::string collection, std::vector<std::string> range,
                           std::map<std::string, uint32_t, std::less<>> versions = {}) {
  schema::TableSchema s;
  s.collection = std::move(collection);
  s.indexes.range = std::move(range);
  // The keys have the form `btree:` plus the field name, as the callers below write them.
  s.indexes.build_versions = std::move(versions);
  return s;
}

TEST(Restore, FieldIndexesAreBuiltOverNodesThatArriveAfterRestore) {
  Database db;
  Snapshot snap;
  // Says that the nodes are not in the snapshot itself; at this point the database has none.
  snap.topology_in_files = true;
  snap.schemas.emplace().push_back(ranged("c", {"price"}, {{"btree:price", 1}}));
  // The work handed back has to be kept until the nodes are in place, because finish_restore is
  // what completes the index.
  RestoreWork work = db.restore_snapshot(std::move(snap), false);
  for (int i = 0; i < 4; ++i) put(db, "c/" + std::to_string(i), R"({"_collection":"c","price":)" + std::to_string(i) + "}");
  db.finish_restore(std::move(work));
  const OrderedIndex* index = db.view().btree_indexes().find(seahash("c"), "price");
  ASSERT_NE(index, nullptr);
  // All four documents were put after restore_snapshot and before finish_restore, and each of them
  // is filed.
  EXPECT_EQ(index->id_count(), 4u);
  IndexBound above0{IndexBound::Excluded{num(0)}}, all{IndexBound::Unbounded{}};
  EXPECT_EQ(test_support::slugs_of(db, index->range(above0, all)), (test_support::Slugs{"c/1", "c/2", "c/3"}));
}

TEST(Restore, RecordsAreSortedDedupedAndRebuiltWhenStale) {
  Database db;
  // The payloads hold 0, 1 and 2. The record for p below says 1.5 and -0.0 instead, so the result
  // shows whether the record or the payloads were used.
  for (int i = 0; i < 3; ++i) put(db, "c/" + std::to_string(i), R"({"_collection":"c","p":)" + std::to_string(i) + "}");
  const NodeId a = seahash("c/0"), b = seahash("c/1"), c = seahash("c/2");
  Snapshot snap;
  snap.schemas.emplace().push_back(ranged("c", {"p", "q"}, {{"btree:p", 1}, {"btree:q", 1}}));
  snap.btree_indexes.emplace();
  // Out of order and with 1.5 twice. The later entry for a repeated key wins, so 1.5 ends up with
  // b alone.
  snap.btree_indexes->push_back(SnapBtree{seahash("c"), "p", {{num(1.5), {a}}, {num(-0.0), {c}}, {num(1.5), {b}}}});
  snap.btree_indexes->push_back(SnapBtree{seahash("c"), "q", {{num(7), {a, 999}}}});
  db.finish_restore(db.restore_snapshot(std::move(snap), false));
  const OrderedIndex* p = db.view().btree_indexes().find(seahash("c"), "p");
  ASSERT_NE(p, nullptr);
  std::vector<IndexEntry> entries = p->scan(false);
  ASSERT_EQ(entries.size(), 2u);
  // The record's -0.0 comes back as 0.0; == alone might not show the difference, hence the sign
  // bit.
  EXPECT_TRUE(entries[0].key == num(0.0) && !std::signbit(std::get<IndexKey::Number>(entries[0].key.kind).value));
  EXPECT_EQ(entries[1].ids, std::vector<NodeId>{b});
  // The q record names an id that is no member: rebuilt from the payloads,
  // which hold no q, so every member is filed under Null.
  const OrderedIndex* q = db.view().btree_indexes().find(seahash("c"), "q");
  ASSERT_NE(q, nullptr);
  // All three members are found under one key, including those the rejected record did not
  // mention.
  EXPECT_EQ(q->lookup(null_key())->size(), 3u);
}

TEST(Restore, InlineNodesKeepTheirStampsAndBadRecordsAreSkipped) {
  Database db;
  Snapshot snap;
  snap.nodes.push_back(SnapNode{"a", test_support::parse_json(R"({"x":1,"_updated_unix":5,"_created_unix":4})"), {}, {}, {}, {}});
  // A payload that is an array and not an object makes the record unusable, so b is skipped.
  snap.nodes.push_back(SnapNode{"b", test_support::parse_json("[1]"), {}, {}, {}, {}});
  // Has no inline payload and there is no payload file to take one from, so c is skipped while d
  // after it is still loaded.
  snap.nodes.push_back(SnapNode{"c", std::nullopt, 0, 2, {}, {}});
  snap.nodes.push_back(SnapNode{"d", test_support::parse_json("{}"), {}, {}, {}, {}});
  // The target has no node record. The edge is kept all the same, and the target's name can still
  // be looked up by its hash.
  snap.edges.push_back(SnapEdge{"a", "ghost", "t", {}});
  db.finish_restore(db.restore_snapshot(std::move(snap), true));
  // The stamps 4 and 5 are those of the snapshot; loading must not replace them with the current
  // time.
  EXPECT_EQ(db.read_payload_text("a").value(), R"({"_created_unix":4,"_updated_unix":5,"x":1,"_id":"a","_key":"a"})");
  EXPECT_FALSE(db.resolve_node(seahash("b")));
  EXPECT_FALSE(db.resolve_node(seahash("c")));
  EXPECT_TRUE(db.resolve_node(seahash("d")));
  ASSERT_TRUE(db.out_edges(seahash("a")));
  EXPECT_EQ(db.out_edges(seahash("a"))->size(), 1u);
  EXPECT_EQ(db.end_slug(seahash("ghost")), "ghost");
}

// ---- Recovery after a stop at each file operation -----------------------------

using Edges = std::vector<std::tuple<std::string, std::string, std::string>>;
// What a reader of the database can see, in a form that two opens can be compared by. Edges are a
// list and not a set, so an edge replayed twice makes a difference.
struct State {
  std::map<std::string, std::string> docs;
  Edges edges;
  std::map<std::string, std::vector<float>> vectors;
  bool operator==(const State&) const = default;
};

// Names replace hashes, and missing names or payloads become placeholders, so a loss shows up in
// the comparison instead of stopping the walk.
State state_of(const Database& db) {
  State s;
  for (const NodeData& n : db.view().nodes().records()) {
    const std::string slug(db.slug_of(n));
    s.docs[slug] = db.read_payload_text(slug).value().value_or("");
    if (auto v = db.get_vector(slug, "v")) s.vectors[slug] = *v;
  }
  db.view().edges().for_each_out([&](uint64_t from, const EdgeStore::AdjList& list) {
    for (const AdjEntry& e : list)
      s.edges.emplace_back(db.end_slug(from).value_or("?"), db.end_slug(e.peer).value_or("?"),
                           *db.view().edges().type_name(e.type_hash));
  });
  // The order in which the store walks its edges is not part of the state.
  std::sort(s.edges.begin(), s.edges.end());
  return s;
}

// One batch of every kind of write the state covers. Round 0 has to run first, since later rounds
// link from n/0; in round 0 that link goes from the node to itself.
void writes(Database& db, int round) {
  const std::string r = std::to_string(round);
  put(db, "n/" + r, R"({"_collection":"n","r":)" + r + "}");
  ASSERT_TRUE(db.link("n/0", "n/" + r, "p").ok());
  // The same link again on purpose: replaying the log over a checkpoint that already includes it
  // must not change the number of edges.
  ASSERT_TRUE(db.link("n/0", "n/" + r, "p").ok());
  // No document is ever put under this name, so the edge's end has a name but no node.
  ASSERT_TRUE(db.link("n/" + r, "elsewhere", "q").ok());
  ASSERT_TRUE(db.put_vector("n/" + r, "v", {float(round), 0.5f}).ok());
}

// Whether an open set a log aside as one of another checkpoint.
bool has_stale_log(const std::string& dir) {
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.path().filename().string().find(".stale-") != std::string::npos) return true;
  return false;
}

// The database is closed again on return, so the next open starts from the files alone. A failed
// open is reported and gives an empty state, which then fails the caller's comparison.
State open_state(const std::string& dir) {
  Result<std::unique_ptr<Database>> db = open_database_dir(dir, OpenOptions{});
  EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error().message);
  return db.ok() ? state_of(**db) : State{};
}

// With `rewrite`, the writes after the first checkpoint replace the same
// documents until most of payloads.bin is dead, so that the compaction
// under test rewrites it (and its block sums) as well.
class CheckpointRecovery : public ::testing::TestWithParam<bool> {};

TEST_P(CheckpointRecovery, EveryStopPointReopensToTheStateBeforeOrAfter) {
  const bool rewrite = GetParam();
  bool finished = false;
  // Stops after one more file operation each time, until a compaction gets through without being
  // stopped. The limit of 200 only keeps the loop from running on forever.
  for (int stop = 1; !finished && stop < 200; ++stop) {
    // A new directory for each stop, so no run inherits what an earlier one left behind.
    TempDir dir;
    State after;
    uint64_t payloads_before = 0;
    {
      auto db = std::move(open_database_dir(dir.path(), OpenOptions{})).value();
      // This round goes into the checkpoint; the two rounds after the compaction are only in the
      // log, so recovery has to combine both.
      writes(*db, 0);
      ASSERT_TRUE(db->compact().ok());
      writes(*db, 1);
      writes(*db, 2);
      for (int k = 0; rewrite && k < 6; ++k)
        put(*db, "n/1", R"({"_collection":"n","r":1,"pad":")" + std::string(40000 + k, 'p') + R"("})");
      // The state is taken once: a compaction must not change what readers see, so before and
      // after are the same state.
      after = state_of(*db);
      payloads_before = db->view().payloads().file()->end();
    }
    // The child reopens, compacts with the stop armed, and ends with 3 when
    // the compaction ran to its end; whatever the stop, the reopen gives
    // every write once.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto db = open_database_dir(dir.path(), OpenOptions{});
      // _Exit runs no destructors, so the child ends like a killed process and does not close the
      // database. 2 stands for a failed open, 4 for a failed compaction.
      if (!db.ok()) std::_Exit(2);
      // Armed only after the open, so the count starts with the compaction's own operations.
      TEST_stop_after_file_ops(stop);
      Status s = (*db)->compact();
      TEST_stop_after_file_ops(-1);
      std::_Exit(s.ok() ? 3 : 4);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    const int code = WEXITSTATUS(status);
    // 0 is the exit of an armed stop and 3 a completed compaction; 2 and 4 are real failures.
    ASSERT_TRUE(code == 0 || code == 3) << "stop " << stop << " exit " << code;
    finished = code == 3;
    // Capturing starts before the reopen, because that is when recovery would print a notice.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(open_state(dir.path()) == after) << "stop " << stop;
    // Nothing was lost or damaged, whichever step the stop cut: no notice.
    const std::string notices = testing::internal::GetCapturedStderr();
    EXPECT_EQ(notices, "") << "stop " << stop;
    // No log of this directory is taken for one of another checkpoint, and
    // a write made after the reopen is in whatever log recovery left.
    EXPECT_FALSE(has_stale_log(dir.path())) << "stop " << stop;
    {
      auto db = std::move(open_database_dir(dir.path(), OpenOptions{})).value();
      // Checks that the log left by recovery takes writes: the document has to be there after yet
      // another open.
      put(*db, "late", R"({"_collection":"n","r":9})");
      after = state_of(*db);
    }
    EXPECT_TRUE(open_state(dir.path()) == after) << "stop " << stop;
    // A second open sees the same, and a compaction after it changes nothing.
    {
      auto db = std::move(open_database_dir(dir.path(), OpenOptions{})).value();
      EXPECT_TRUE(state_of(*db) == after) << "stop " << stop;
      // Compacts the recovered directory without a stop, which shows that leftovers of the cut
      // compaction do not get in the way.
      ASSERT_TRUE(db->compact().ok());
    }
    EXPECT_TRUE(open_state(dir.path()) == after) << "stop " << stop;
    if (finished) {
      const uint64_t payloads_after = std::filesystem::file_size(dir.path() + "/payloads.bin");
      // Compared only after the completed run. With rewriting, most of the roughly 40 KB copies of
      // n/1 are dead, so the file has to fall below half its old size; otherwise it must not.
      EXPECT_EQ(payloads_after < payloads_before / 2, rewrite) << payloads_after << " of " << payloads_before;
    }
  }
  // Fails if the limit was reached first, as the later stop points would then be untested.
  EXPECT_TRUE(finished);
}

INSTANTIATE_TEST_SUITE_P(PayloadFile, CheckpointRecovery, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Rewritten" : "Kept"; });

}  // namespace

namespace {

// How much of payloads.bin must be dead for a compaction to rewrite it:
// more than half for an auto-compaction, more than an eighth for one asked
// for. Each case puts `kept` documents, compacts, then replaces `replaced`
// of them (a document may be replaced more than once), so that
// replaced / (kept + replaced) of the file is dead.
TEST(PayloadFileRewrite, TheDeadShareDecidesByWhoCompacts) {
  struct Case {
    int kept;
    int replaced;
    bool automatic;
    bool rewritten;
  };
  // Both thresholds are crossed separately: a third dead lies between an eighth and a half, so the
  // same file is rewritten on request but not automatically.
  const Case cases[] = {
      {20, 10, true, false},   // a third dead
      {20, 10, false, true},
      {10, 20, true, true},    // two thirds dead
      {19, 1, false, false},   // a twentieth dead
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto db = std::move(open_database_dir(dir.path(), OpenOptions{})).value();
    // Equal padding makes the documents nearly the same size, so a share of documents is also a
    // share of bytes.
    const std::string pad(1000, 'p');
    for (int i = 0; i < c.kept; ++i) put(*db, "d/" + std::to_string(i), R"({"v":0,"pad":")" + pad + R"("})");
    ASSERT_TRUE(db->compact().ok());
    for (int i = 0; i < c.replaced; ++i)
      put(*db, "d/" + std::to_string(i % c.kept), R"({"v":1,"pad":")" + pad + R"("})");
    const uint64_t before = db->view().payloads().file()->end();
    // Makes the next compaction count as an automatic one; it is cleared right after, so the flag
    // does not outlast the case.
    TestHooks::compacting(*db) = c.automatic;
    ASSERT_TRUE(db->compact().ok());
    TestHooks::compacting(*db) = false;
    const uint64_t after = db->view().payloads().file()->end();
    EXPECT_EQ(after < before, c.rewritten) << c.kept << " kept, " << c.replaced << " replaced";
    // Nothing may remain behind the end the database knows of.
    EXPECT_EQ(std::filesystem::file_size(dir.path() + "/payloads.bin"), after);
    // d/0 is replaced in every case, so the newest version has to be readable whether its bytes
    // were moved or not.
    EXPECT_NE(db->read_payload_text("d/0").value().value_or("").find("\"v\":1"), std::string::npos);
  }
}

TEST(SnapshotConversion, AnOversizedSnapshotBecomesACheckpointAndTheLogStillReplaysOnce) {
  TempDir dir;
  {
    auto db = std::move(open_database_dir(dir.path(), OpenOptions{})).value();
    put(*db, "b", R"({"_collection":"c","v":2})");
    // Only b is put here; a comes from the snapshot written below, so the edge needs the log and
    // the snapshot together.
    ASSERT_TRUE(db->link("a", "b", "t").ok());
  }
  const std::string snapshot =
      std::string("QDSNAP\0\0\3\0\0\0\0\0\0\0", 16) +
      R"({"version":3,"nodes":[{"slug":"a","payload":{"_collection":"c","v":1,"_updated_unix":5,"_created_unix":5}}],"edges":[]})";
  // Placed while the database is closed; the temporary stream is closed at the end of the
  // statement, before the next open.
  std::ofstream(dir.path() + "/snapshot.json", std::ios::binary) << snapshot;
  // A snapshot of a build before checkpoint.sums, which wrote no
  // payloads.sums either: beside one, the lost record would be refused.
  std::filesystem::remove(dir.path() + "/payloads.sums");
  // One byte less than the snapshot's size, so the file is just over the limit.
  TEST_set_snapshot_conversion_bytes(snapshot.size() - 1);
  State first;
  {
    auto db = std::move(open_database_dir(dir.path(), OpenOptions{})).value();
    first = state_of(*db);
  }
  // The hook takes no database, so it is set back before anything else is opened.
  TEST_set_snapshot_conversion_bytes(0);
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/nodes.bin"));
  // The commit file is gone once the conversion is complete; one left behind would mean unfinished
  // work.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/checkpoint.commit"));
  EXPECT_EQ(first.docs.size(), 2u);
  // Exactly one edge: the log's link was applied to the converted snapshot and not a second time.
  EXPECT_EQ(first.edges, (Edges{{"a", "b", "t"}}));
  // This open starts from the checkpoint files and has to give what the conversion gave.
  EXPECT_TRUE(open_state(dir.path()) == first);
}

}  // namespace

namespace {

TEST(CloseHook, CompactsOnlyWithTheByteSetAndALogAbove4096Bytes) {
  struct Case {
    uint8_t byte;
    int puts;
    bool compacts;
  };
  // The byte has to be exactly 1: with 2 nothing is compacted, even with the 60 writes that
  // suffice in the first case. Two writes stay under the size limit.
  for (const Case& c : std::vector<Case>{{1, 60, true}, {1, 2, false}, {0, 60, false}, {2, 60, false}}) {
    TempDir dir;
    OpenOptions options;
    options.compact_on_close = c.byte;
    {
      auto db = std::move(open_database_dir(dir.path(), options)).value();
      for (int i = 0; i < c.puts; ++i) put(*db, "n" + std::to_string(i), R"({"pad":"0123456789012345678901234567890123456789"})");
    }
    // Nothing else in this sequence writes snapshot.json, so its presence tells whether the close
    // compacted.
    EXPECT_EQ(std::filesystem::exists(dir.path() + "/snapshot.json"), c.compacts) << int(c.byte) << " " << c.puts;
    // All documents survive either way, from the checkpoint or from the log.
    EXPECT_EQ(open_state(dir.path()).docs.size(), size_t(c.puts));
  }
  // No open sets the byte.
  TempDir dir;
  {
    auto db = std::move(open_database_dir(dir.path(), OpenOptions{})).value();
    EXPECT_FALSE(TestHooks::compact_on_close(*db));
    for (int i = 0; i < 60; ++i) put(*db, "n" + std::to_string(i), R"({"pad":"0123456789012345678901234567890123456789"})");
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/snapshot.json"));
}

}  // namespace

namespace {

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as an empty string, which fails the comparisons below.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(WalFormatSwitch, StartsALogOfTheNewFormOrKeepsTheOldOneOnFailure) {
  TempDir dir;
  {
    auto db = std::move(open_database_dir(dir.path(), OpenOptions{})).value();
    put(*db, "a", "{}");
    ASSERT_TRUE(db->switch_wal_format(WalFormat::Json).ok());
    // The new log is a header alone, naming the checkpoint just written.
    const std::string log = file_bytes(dir.path() + "/wal.log");
    // The document put before the switch is now in the checkpoint, so the new log has no records.
    EXPECT_EQ(log.size(), 8u);
    EXPECT_EQ(log.substr(0, 4), "QDWJ");
    EXPECT_TRUE(std::holds_alternative<LogOfCheckpoint>(log_mark_of(log)));
    put(*db, "b", "{}");
    EXPECT_EQ(TestHooks::wal_format(*db), WalFormat::Json);
    // A directory under the temporary name blocks the checkpoint that a switch has to write first.
    std::filesystem::create_directory(dir.path() + "/snapshot.json.tmp");
    EXPECT_FALSE(db->switch_wal_format(WalFormat::Binary).ok());
    // The failed switch leaves the format as it was, so further writes still match the header of
    // the open log.
    EXPECT_EQ(TestHooks::wal_format(*db), WalFormat::Json);
    std::filesystem::remove(dir.path() + "/snapshot.json.tmp");
    put(*db, "c", "{}");
  }
  EXPECT_EQ(file_bytes(dir.path() + "/wal.log").substr(0, 4), "QDWJ");
  // a comes from the checkpoint, b and c from the log, with c written after the failed switch.
  EXPECT_EQ(open_state(dir.path()).docs.size(), 3u);
}

}  // namespace

namespace {

// Turns the index into plain pairs that can be compared after the database is gone. A missing
// index gives the same empty list as one without entries.
std::vector<std::pair<std::string, std::vector<NodeId>>> index_dump(const Database& db, std::string_view field) {
  std::vector<std::pair<std::string, std::vector<NodeId>>> out;
  const OrderedIndex* index = db.view().btree_indexes().find(seahash("c"), field);
  if (!index) return out;
  for (const IndexEntry& e : index->scan(false)) {
    std::string key;
    if (auto* n = std::get_if<IndexKey::Number>(&e.key.kind)) key = std::to_string(n->value);
    else if (auto* s = std::get_if<IndexKey::Str>(&e.key.kind)) key = s->value;
    else key = "other";
    out.emplace_back(key, e.ids);
  }
  return out;
}

TEST(FieldIndexCheckpoint, IndexesAreWrittenRestoredAndTheirFilesDeletedWithThem) {
  TempDir dir;
  const std::string file = dir.path() + "/" + field_index_file_name(seahash("c"), "a");
  // decltype does not evaluate its operand, so no database is created here.
  decltype(index_dump(Database(), "a")) before;
  {
    auto db = std::move(open_database_dir(dir.path(), OpenOptions{})).value();
    for (int i = 0; i < 6; ++i)
      put(*db, "c/" + std::to_string(i), R"({"_collection":"c","a":)" + std::to_string(i % 3) + "}");
    db->build_btree_index("c", "a");
    // Taken before the compaction, so it is the index as built from the documents, not as read
    // from a file.
    before = index_dump(*db, "a");
    ASSERT_TRUE(db->compact().ok());
    EXPECT_TRUE(std::filesystem::exists(file));
    std::optional<FieldIndexFile> f = std::move(load_field_index_file(file)).value();
    ASSERT_TRUE(f);
    // Six documents with i % 3 share three keys, and the file counts keys, not ids.
    EXPECT_EQ(f->count, 3u);
  }
  {
    auto db = std::move(open_database_dir(dir.path(), OpenOptions{})).value();
    EXPECT_EQ(index_dump(*db, "a"), before);
    put(*db, "c/9", R"({"_collection":"c","a":1})");
    // Entry 1 is key 1, held by c/1 and c/4 and now by c/9 too, so a restored index goes on taking
    // writes.
    EXPECT_EQ(index_dump(*db, "a")[1].second.size(), 3u);
    // Removes only the index in memory; the file goes with the compaction that follows.
    TestHooks::btree_indexes(*db).erase(seahash("c"), "a");
    ASSERT_TRUE(db->compact().ok());
  }
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
