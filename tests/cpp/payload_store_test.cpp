// Payload stores: range checks of memory reads, offsets of file appends,
// fatal write failures, and how undecodable payloads read back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/hash.h"
#include "lib/database.h"
#include "storage/payload_store.h"
#include "temp_dir.h"
#include "lib/test_hooks.h"

using namespace quendal;

namespace {

// One payload file in a scratch directory, removed with it.
class TempFile {
 public:
  explicit TempFile(std::string_view contents) {
    dir_.create();
    dir_.write("payloads.bin", contents);
  }
  std::string path() const { return dir_.file("payloads.bin"); }
  std::string contents() const { return dir_.read("payloads.bin"); }

 private:
  test_support::TempDir dir_;
};

TEST(MemoryPayloadStore, ReadsOnlyWithinTheStoredBytes) {
  PayloadStore store;
  EXPECT_EQ(store.append("hello"), (PayloadLocation{0, 5}));
  EXPECT_EQ(store.append("world!"), (PayloadLocation{5, 6}));
  EXPECT_EQ(store.read(5, 6), "world!");   // ends exactly at the end
  EXPECT_EQ(store.read(5, 7), std::nullopt);  // one byte further
  EXPECT_EQ(store.read(11, 1), std::nullopt);
  EXPECT_EQ(store.read(UINT64_MAX - 2, 5), std::nullopt);  // offset + length overflows
  EXPECT_EQ(store.read(3, UINT64_MAX), std::nullopt);
  EXPECT_EQ(store.read(1000, 0), "");  // length 0 anywhere
  EXPECT_EQ(store.read(UINT64_MAX, 0), "");
}

TEST(MemoryPayloadStore, PayloadsSpanChunkBoundaries) {
  PayloadStore store;
  std::string filler(MemoryPayloads::kFirstChunk - 3, 'f');
  store.append(filler);
  // Crosses every growing chunk and two of the full-sized ones.
  std::string big(64 * MemoryPayloads::kFirstChunk + 2 * MemoryPayloads::kLastChunk, 'x');
  for (size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  PayloadLocation at = store.append(big);
  EXPECT_EQ(at.offset, filler.size());
  EXPECT_EQ(store.read(at.offset, at.length), big);
  EXPECT_EQ(store.read(filler.size() - 2, 4), "ff" + big.substr(0, 2));
  for (uint64_t offset : {uint64_t{63} * MemoryPayloads::kFirstChunk - 1,
                          uint64_t{63} * MemoryPayloads::kFirstChunk + MemoryPayloads::kLastChunk - 5}) {
    EXPECT_EQ(store.read(offset, 9), big.substr(offset - filler.size(), 9)) << offset;
  }
  PayloadLocation tail = store.append("tail");
  EXPECT_EQ(tail.offset, filler.size() + big.size());
  EXPECT_EQ(store.read(tail.offset, 4), "tail");
}

// A writer may build a payload in the room at the store's end; it is
// stored only when appended there, and room is never given across a chunk.
TEST(MemoryPayloadStore, RoomAtTheEndIsStoredOnlyWhenAppended) {
  PayloadStore store;
  store.append(std::string(MemoryPayloads::kFirstChunk - 10, 'f'));
  char* room = store.append_room(10);
  ASSERT_NE(room, nullptr);
  std::memcpy(room, "0123456789", 10);
  const uint64_t end = MemoryPayloads::kFirstChunk - 10;
  EXPECT_EQ(store.read(end, 10), std::nullopt);  // written, not stored
  EXPECT_EQ(store.append_written(10), (PayloadLocation{end, 10}));
  EXPECT_EQ(store.read(end, 10), "0123456789");
  // At a chunk's end the room is in the next chunk.
  room = store.append_room(3);
  ASSERT_NE(room, nullptr);
  std::memcpy(room, "abc", 3);
  EXPECT_EQ(store.append_written(3), (PayloadLocation{MemoryPayloads::kFirstChunk, 3}));
  // Room that would cross into another chunk is refused; append spans it.
  const uint64_t second_end = 3 * MemoryPayloads::kFirstChunk;
  store.append(std::string(second_end - store.memory()->size() - 2, 'g'));
  EXPECT_EQ(store.append_room(3), nullptr);
  EXPECT_NE(store.append_room(2), nullptr);
  EXPECT_EQ(store.append("xyz"), (PayloadLocation{second_end - 2, 3}));
  EXPECT_EQ(store.read(second_end - 3, 4), "gxyz");
  EXPECT_EQ(store.read(MemoryPayloads::kFirstChunk - 1, 4), "9abc");
}

TEST(FilePayloadStore, GivesNoRoomToWriteIn) {
  TempFile file("");
  Result<PayloadStore> store = PayloadStore::open_file(file.path(), 0);
  ASSERT_TRUE(store.ok());
  EXPECT_EQ(store->append_room(1), nullptr);
}

// A view is in place within one memory chunk and falls back to the
// scratch buffer across a boundary or for a file; every form counts as a
// read and gives the same bytes as read.
TEST(PayloadViews, InPlaceWhereHeldInOnePieceElseInScratch) {
  PayloadStore memory;
  std::string filler(MemoryPayloads::kFirstChunk - 3, 'f');
  memory.append(filler);
  memory.append("abcdef");
  TempFile file("0123456789");
  Result<PayloadStore> on_disk = PayloadStore::open_file(file.path(), 10);
  ASSERT_TRUE(on_disk.ok()) << on_disk.error().message;
  struct Case {
    const PayloadStore* store;
    uint64_t offset, length;
    bool in_place;
  };
  const uint64_t edge = MemoryPayloads::kFirstChunk;  // the first chunk's end; "abc|def"
  const Case cases[] = {
      {&memory, edge - 2, 2, true},   // ends at the chunk's last byte
      {&memory, edge - 2, 4, false},  // crosses into the next chunk
      {&memory, edge + 1, 2, true},   // wholly in the next chunk, up to the end
      {&memory, edge + 1, 3, false},  // one byte past the end
      {on_disk.operator->(), 2, 5, false},
      {on_disk.operator->(), 8, 5, false},  // past the end of the file
  };
  for (const Case& c : cases) {
    std::string scratch = "untouched";
    uint64_t reads = c.store->read_count();
    std::optional<std::string_view> view = c.store->read_view(c.offset, c.length, scratch);
    std::optional<std::string> copy = c.store->read(c.offset, c.length);
    EXPECT_EQ(c.store->read_count(), reads + 2) << c.offset;
    ASSERT_EQ(view.has_value(), copy.has_value()) << c.offset;
    if (!view) continue;
    EXPECT_EQ(*view, *copy) << c.offset;
    bool in_scratch = view->data() == scratch.data();
    EXPECT_EQ(in_scratch, !c.in_place) << c.offset;
    if (c.in_place) {
      EXPECT_EQ(scratch, "untouched") << c.offset;
    }
  }
}

TEST(FilePayloadStore, BatchOffsetsFollowEnd) {
  TempFile file(std::string(100, '.'));
  Result<PayloadStore> store = PayloadStore::open_file(file.path(), 100);
  ASSERT_TRUE(store.ok()) << store.error().message;
  const std::string_view items[] = {"abcde", "", "0123456"};
  std::vector<PayloadLocation> at = store->append_batch(items);
  EXPECT_EQ(at, (std::vector<PayloadLocation>{{100, 5}, {105, 0}, {105, 7}}));
  EXPECT_EQ(store->file()->end(), 112u);
  EXPECT_EQ(store->append("Z"), (PayloadLocation{112, 1}));
  EXPECT_EQ(store->read(103, 5), "de012");
  EXPECT_EQ(store->read(110, 4), std::nullopt);  // past the end of the file
  EXPECT_EQ(file.contents(), std::string(100, '.') + "abcde0123456Z");
  EXPECT_TRUE(store->append_batch({}).empty());
}

TEST(FilePayloadStore, RangesPastTheEndAreRefusedBeforeAnyBuffer) {
  TempFile file(std::string(100, '.'));
  Result<PayloadStore> store = PayloadStore::open_file(file.path(), 100);
  ASSERT_TRUE(store.ok()) << store.error().message;
  // A damaged node record can claim a payload of nearly 4 GiB, or an
  // offset whose sum with the length wraps around.
  EXPECT_EQ(store->read(50, 0xFFFFFF84u), std::nullopt);
  EXPECT_EQ(store->read(50, uint64_t{1} << 44), std::nullopt);  // no 16 TiB buffer first
  EXPECT_EQ(store->read(~uint64_t{0} - 2, 10), std::nullopt);
  EXPECT_EQ(store->read(100, 0), "");
  EXPECT_EQ(store->read(95, 5), ".....");
}

TEST(FilePayloadStore, OpenFailureIsAnError) {
  Result<PayloadStore> store = PayloadStore::open_file("/nonexistent/dir/payloads.bin", 0);
  ASSERT_FALSE(store.ok());
  EXPECT_NE(store.error().message.find("/nonexistent/dir/payloads.bin"), std::string::npos);
}

void expect_fatal_prefix(const std::function<void()>& f, std::string_view prefix) {
  try {
    f();
    ADD_FAILURE() << "no fatal error";
  } catch (const FatalError& e) {
    EXPECT_EQ(std::string_view(e.what()).substr(0, prefix.size()), prefix) << e.what();
    EXPECT_GT(std::string_view(e.what()).size(), prefix.size());  // the system's description follows
  }
}

TEST(FilePayloadStore, WriteFailureIsFatalAndKeepsEnd) {
  TempFile file("0123456789");
  int fd = ::open(file.path().c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  PayloadStore store = PayloadStore::adopt_file(fd, 10);
  expect_fatal_prefix([&] { store.append("abc"); }, "quendal: payload disk write failed: ");
  EXPECT_EQ(store.file()->end(), 10u);
  const std::string_view items[] = {"a", "b"};
  expect_fatal_prefix([&] { store.append_batch(items); }, "quendal: payload batch write failed: ");
  EXPECT_EQ(store.file()->end(), 10u);
  EXPECT_EQ(store.read(0, 10), "0123456789");  // reads still work
}

TEST(PayloadDecoding, TextIsReturnedUncheckedAndParsedOnlyAsValue) {
  PayloadStore store;
  PayloadLocation bad = store.append("{not json");
  EXPECT_EQ(store.read_json_text(bad.offset, bad.length), "{not json");
  EXPECT_EQ(store.read_value(bad.offset, bad.length), std::nullopt);

  PayloadLocation good = store.append(R"({"a":[1,2]})");
  ASSERT_TRUE(store.read_value(good.offset, good.length).has_value());
  EXPECT_EQ(*store.read_value(good.offset, good.length)->find("a"),
            json::Value(json::Array{json::Value(1), json::Value(2)}));

  PayloadLocation empty = store.append("");
  EXPECT_EQ(store.read_json_text(empty.offset, empty.length), "");
  EXPECT_EQ(store.read_value(empty.offset, empty.length), std::nullopt);

  // First byte 1: never decoded. First byte 2: a binary record, which
  // cannot be decoded without its field table reader.
  for (char marker : {'\x01', '\x02'}) {
    PayloadLocation rec = store.append(std::string(1, marker) + "{}");
    EXPECT_EQ(store.read_json_text(rec.offset, rec.length), std::nullopt);
    EXPECT_EQ(store.read_value(rec.offset, rec.length), std::nullopt);
  }
}

TEST(PayloadDecoding, UnreadablePayloadIsAnErrorNotAbsence) {
  TempFile file("");
  Result<PayloadStore> store = PayloadStore::open_file(file.path(), 0);
  ASSERT_TRUE(store.ok());
  Database db;
  TestHooks::payloads(db) = std::move(*store);
  ASSERT_TRUE(db.put("k", R"({"a":1})").ok());
  Result<std::optional<std::string>> text = db.read_payload_text("k");
  ASSERT_TRUE(text.ok());
  ASSERT_TRUE(text->has_value());
  EXPECT_EQ(text->value().substr(0, 6), R"({"a":1)");

  // The record now points past the end of payloads.bin.
  TestHooks::nodes(db).find(seahash("k"))->payload_offset = 1 << 20;
  Result<std::optional<std::string>> broken = db.read_payload_text("k");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message, "cannot read the payload of 'k'");

  Result<std::optional<std::string>> missing = db.read_payload_text("absent");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
}

}  // namespace
