// The log file end to end: how the writer treats the file it opens, the
// frame loop's bounds and groups, and what applying each replayed kind does
// to a Database opened on a crafted log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/hash.h"
#include "lib/database.h"
#include "persist/database_open.h"
#include "storage/wal/wal_format.h"
#include "storage/wal/wal_reader.h"
#include "storage/wal/wal_writer.h"
#include "temp_dir.h"

using namespace quendal;
namespace fs = std::filesystem;

namespace {

using TempDir = test_support::CreatedTempDir;

// The temporary stream is destroyed at the end of the statement, which flushes and closes the
// file, so the bytes are there for whatever opens the path next. An existing file is replaced.
void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Reads in binary so that results compare byte for byte. A file that can't be opened gives an
// empty string, not a failure.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Builds one frame as it stands in the log: blank header bytes first, the encoded entry appended
// behind them, then the header filled in at offset 0. Sealing comes last because the header holds
// the length of the finished body.
std::string frame(const WalEntry& entry, bool binary = true) {
  std::string f(kWalFrameHeaderSize, '\0');
  encode_wal_entry(entry, binary, f);
  seal_wal_frame(f, 0);
  return f;
}

// ---- The writer's open

struct WriterOpenCase {
  // Also the suffix of the generated test's name, so it must be unique and hold only letters,
  // digits and underscores.
  const char* name;
  std::string before;
  bool binary_requested;
  std::string after_remove;  // the file after open and one appended Remove
};

class WalWriterOpen : public ::testing::TestWithParam<WriterOpenCase> {};

TEST_P(WalWriterOpen, KeepsOrStartsTheLog) {
  const WriterOpenCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.file("wal.log");
  if (c.before != "<none>") write_file(path, c.before);
  Result<std::unique_ptr<WalWriter>> writer = WalWriter::open(path, c.binary_requested);
  ASSERT_TRUE(writer.ok()) << writer.error().message;
  ASSERT_TRUE((*writer)->add(WalRemove{"a"}).ok());
  // The writer is still open when the file is read back, so the added entry has to be synced out
  // first.
  ASSERT_TRUE((*writer)->sync().ok());
  EXPECT_EQ(read_file(path), c.after_remove);
}

const std::string kBinHeader = wal_header(true), kJsonHeader = wal_header(false);

// A log already there decides the form of later frames, whatever the caller asks for. Five bytes
// are too few for the 8-byte header, so that file is started afresh in the requested form. Twelve
// bytes without the magic are kept whole and continued with JSON frames.
INSTANTIATE_TEST_SUITE_P(
    Cases, WalWriterOpen,
    ::testing::Values(
        WriterOpenCase{"missing_binary", "<none>", true, kBinHeader + frame(WalRemove{"a"})},
        WriterOpenCase{"missing_json", "<none>", false, kJsonHeader + frame(WalRemove{"a"}, false)},
        WriterOpenCase{"header_only_kept", kJsonHeader, true, kJsonHeader + frame(WalRemove{"a"}, false)},
        WriterOpenCase{"five_bytes_emptied", "QDWJ\x01", true, kBinHeader + frame(WalRemove{"a"})},
        WriterOpenCase{"twelve_bytes_without_magic", "0123456789ab", true,
                       "0123456789ab" + frame(WalRemove{"a"}, false)},
        WriterOpenCase{"binary_kept_when_json_asked", kBinHeader + frame(WalTxnEnd{}), false,
                       kBinHeader + frame(WalTxnEnd{}) + frame(WalRemove{"a"})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WalWriter, RefusesAnEntryTooLongForAFrameAndAddsNothing) {
  TempDir dir;
  auto writer = std::move(*WalWriter::open(dir.file("wal.log"), true));
  // op byte + two 4-byte lengths + slug "k": the payload text fills the rest.
  std::string payload(kWalFrameMax - 9 - 1 + 1, 'x');
  // With the limit at 67108864, the payload is 67108855 bytes, and 1 + 8 + 1 + 67108855 =
  // 67108865, one byte too many.
  Status s = writer->add(WalPut{"k", payload});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "invalid value: log entry of 67108865 bytes exceeds the 67108864-byte limit");
  EXPECT_FALSE(writer->has_pending());
  // The first entry would fit by itself, so this shows that a batch is refused whole, with no
  // leading part left pending.
  const WalEntry batch[] = {WalRemove{"a"}, WalPut{"k", payload}};
  EXPECT_FALSE(writer->add_batch(batch).ok());
  EXPECT_FALSE(writer->has_pending());
}

// ---- The frame loop

std::vector<std::string> replayed_slugs(const std::string& path, WalReplayOutcome& out) {
  // Collects the slugs of puts in the order replay delivers them and ignores other kinds. The
  // checks are EXPECT because ASSERT can't be used in a function that returns a value. On failure
  // `out` stays as the caller passed it.
  std::vector<std::string> slugs;
  Result<WalReplayOutcome> r = replay_wal_file(path, [&](OwnedWalEntry&& e) {
    if (auto* put = std::get_if<BasicWalPut<WalOwned>>(&e)) slugs.push_back(put->slug);
  });
  EXPECT_TRUE(r.ok());
  if (r.ok()) out = *r;
  return slugs;
}

TEST(WalReplay, AFrameOfExactlyTheLimitIsRead) {
  TempDir dir;
  const std::string path = dir.file("wal.log");
  // Ten bytes go to the op, the two lengths and the slug, so the body is exactly the limit. The
  // next check confirms it from the length field, 4 bytes into the frame.
  std::string payload(kWalFrameMax - 10, 'x');
  std::string big = frame(WalPut{"k", payload});
  ASSERT_EQ(wal_load_u32(big.data() + 4), kWalFrameMax);
  write_file(path, kBinHeader + big);
  WalReplayOutcome out;
  EXPECT_EQ(replayed_slugs(path, out), std::vector<std::string>{"k"});
  EXPECT_FALSE(out.damaged);
}

TEST(WalReplay, GroupsApplyAtTheirEndOnly) {
  TempDir dir;
  const std::string path = dir.file("wal.log");
  // "x" is outside a group and applies at once. The second begin discards "a", the first end
  // applies "b" and "c", and the second end finds no group open and does nothing.
  std::string log = kBinHeader + frame(WalPut{"x", "{}"}) + frame(WalTxnBegin{}) +
                    frame(WalPut{"a", "{}"}) + frame(WalTxnBegin{}) + frame(WalPut{"b", "{}"}) +
                    frame(WalPut{"c", "{}"}) + frame(WalTxnEnd{}) + frame(WalTxnEnd{});
  // Taken before the unclosed begin is added: the cut point must fall here, so that the begin goes
  // along with "d".
  const size_t before_open_group = log.size();
  log += frame(WalTxnBegin{}) + frame(WalPut{"d", "{}"});
  write_file(path, log);
  WalReplayOutcome out;
  EXPECT_EQ(replayed_slugs(path, out), (std::vector<std::string>{"x", "b", "c"}));
  EXPECT_TRUE(out.group_open);
  EXPECT_FALSE(out.damaged);
  EXPECT_EQ(out.cut_point(), before_open_group);
}

// ---- Applying replayed entries to a Database

// Opens a directory whose wal.log holds `frames` behind a binary header.
std::unique_ptr<Database> open_with_log(const TempDir& dir, const std::string& frames) {
  // Returns null when the open fails, so callers must assert the pointer before using it.
  write_file(dir.file("wal.log"), kBinHeader + frames);
  Result<std::unique_ptr<Database>> db = open_database_dir(dir.path(), OpenOptions{});
  EXPECT_TRUE(db.ok());
  return db.ok() ? std::move(*db) : nullptr;
}

TEST(WalApply, EachKindDoesWhatItsLiveWriteDoes) {
  TempDir dir;
  // The two vectors differ in length, so the later put must replace the earlier one, dimension
  // included.
  const float v1[] = {1.0f}, v2[] = {2.0f, 3.0f}, bad[] = {NAN};
  const std::string log =
      frame(WalPut{"bad", "{"}) +                              // not JSON: nothing
      frame(WalPut{"arr", "[1]"}) +                            // not an object: nothing
      frame(WalPut{"p", R"({"n":1,"_updated_unix":5})"}) +     // stamped with its own time
      frame(WalPut{"q", R"({"n":2})"}) +                       // written elsewhere: the clock
      frame(WalLinkMeta{"p", "q", "t", "not json"}) +          // no edge
      frame(WalLinkMeta{"p", "q", "t", R"({"w":1})"}) +
      frame(WalLink{"p", "q", "u"}) + frame(WalUnlink{"p", "q", "u"}) +
      frame(WalPutVector{"p", "emb", v1}) + frame(WalPutVector{"p", "emb", v2}) +
      frame(WalPutVector{"q", "emb", bad}) +                   // non-finite: nothing
      frame(WalRemove{"gone"}) + frame(WalTxnEnd{}) + frame(WalUnknown{}) +
      frame(WalCreateTable{"t", "{}"}) + frame(WalUpdate{"[", "{}", 7});
  std::unique_ptr<Database> db = open_with_log(dir, log);
  ASSERT_TRUE(db);
  EXPECT_FALSE(db->view().nodes().find(seahash("bad")));
  EXPECT_FALSE(db->view().nodes().find(seahash("arr")));
  // The creation time is taken from the entry's own update time, 5, and not from the clock at
  // replay.
  EXPECT_EQ(**db->read_payload_text("p"), R"({"n":1,"_updated_unix":5,"_created_unix":5,"_id":"p","_key":"p"})");
  // Only presence is checked, since the stamps of "q" come from the clock and differ on each run.
  EXPECT_TRUE(db->view().nodes().find(seahash("q")));
  ASSERT_TRUE(db->out_edges(seahash("p")));
  // The one edge left is "t" with valid metadata; "u" was linked and then unlinked.
  EXPECT_EQ(db->out_edges(seahash("p"))->size(), 1u);
  EXPECT_EQ(db->get_vector("p", "emb"), (std::vector<float>{2.0f, 3.0f}));
  EXPECT_FALSE(db->get_vector("q", "emb"));
  // Nothing applied during replay reached the log.
  EXPECT_EQ(read_file(dir.file("wal.log")), kBinHeader + log);
}

// Calls the apply step without the frame loop, which otherwise handles the group markers itself.
TEST(WalApply, MarkersPassedDirectlyChangeNothing) {
  Database db;
  db.apply_wal_entry(BasicWalTxnBegin<WalOwned>{});
  db.apply_wal_entry(BasicWalTxnEnd<WalOwned>{});
  db.apply_wal_entry(BasicWalUnknown<WalOwned>{});
  EXPECT_EQ(db.view().nodes().size(), 0u);
}

// The entries are empty, so the answer rests on the kind alone: the node, table and index kinds
// tried here count, the edge kinds and the group end don't.
TEST(WalApply, WhichKindsMakeSavedIndexesStale) {
  EXPECT_TRUE(Database::changes_indexed_state(BasicWalPut<WalOwned>{}));
  EXPECT_TRUE(Database::changes_indexed_state(BasicWalDropTable<WalOwned>{}));
  EXPECT_TRUE(Database::changes_indexed_state(BasicWalCreateIndex<WalOwned>{}));
  EXPECT_FALSE(Database::changes_indexed_state(BasicWalLinkMeta<WalOwned>{}));
  EXPECT_FALSE(Database::changes_indexed_state(BasicWalUpdateEdge<WalOwned>{}));
  EXPECT_FALSE(Database::changes_indexed_state(BasicWalTxnEnd<WalOwned>{}));
}

}  // namespace
