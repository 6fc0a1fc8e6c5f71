// Field-index file images: the directory load and its name rules, the
// accessors over an image against the in-memory index it was written from,
// images that reach past their end, queries answered from images as the
// scan answers them, and the hand-over of an image to an in-memory index
// at the first write to its collection.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/hash.h"
#include "common/json_writer.h"
#include "index_dump.h"
#include "lib/database.h"
#include "lib/session.h"
#include "lib/test_hooks.h"
#include "persist/database_open.h"
#include "persist/snapshot.h"
#include "query/rows/runner.h"
#include "storage/index/field_index.h"
#include "storage/index/field_index_file.h"
#include "storage/index/ordered_index.h"
#include "temp_dir.h"
#include "test_support.h"

using namespace quendal;
using quendal::test_support::dump;
using quendal::test_support::key_text;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

IndexKey null_key() { return IndexKey{IndexKey::Null{}}; }
IndexKey bool_key(bool b) { return IndexKey{IndexKey::Bool{b}}; }
IndexKey num_key(double d) { return IndexKey{IndexKey::Number{d}}; }
IndexKey str_key(std::string s) { return IndexKey{IndexKey::Str{std::move(s)}}; }

using TempDir = test_support::CreatedTempDir;

// The snapshot's field-index records that name these pairs.
std::vector<SnapBtree> records_of(const std::vector<std::pair<uint64_t, std::string>>& pairs) {
  std::vector<SnapBtree> out;
  for (const auto& [hash, field] : pairs) out.push_back(SnapBtree{hash, field, {}});
  return out;
}

// An image of one key, Number(tag), holding the id `tag`: which file a
// pair was loaded from shows in its answer.
std::string tagged_image(double tag) {
  return encode_field_index_entries({IndexEntry{num_key(tag), {static_cast<NodeId>(tag)}}});
}

// ---- The directory load.

TEST(LoadFieldIndexFiles, NameRules) {
  struct Case {
    std::string name;
    std::optional<std::pair<uint64_t, std::string>> pair;  // none: skipped
  };
  const std::vector<Case> cases = {
      {"fieldidx_007_61.bin", {{7, "a"}}},
      {"fieldidx_+8_61.bin", {{8, "a"}}},
      {"fieldidx_9_C3A9.bin", {{9, "\xc3\xa9"}}},
      {"fieldidx_10_c3a9.bin", {{10, "\xc3\xa9"}}},
      {"fieldidx_18446744073709551615_7a.bin", {{UINT64_MAX, "z"}}},
      {"fieldidx_11_.bin", {{11, ""}}},
      {"fieldidx_12_5f62.bin", {{12, "_b"}}},  // the first '_' ends the number
      {"fieldidx_13_61_62.bin", std::nullopt},  // '_' is no hex digit
      {"fieldidx_7_6.bin", std::nullopt},
      {"fieldidx_7_zz.bin", std::nullopt},
      {"fieldidx__61.bin", std::nullopt},
      {"fieldidx_-7_61.bin", std::nullopt},
      {"fieldidx_+_61.bin", std::nullopt},
      {"fieldidx_++7_61.bin", std::nullopt},
      {"fieldidx_0x7_61.bin", std::nullopt},
      {"fieldidx_18446744073709551616_61.bin", std::nullopt},
      {"fieldidx_7_ff.bin", std::nullopt},    // the field is not UTF-8
      {"fieldidx_761.bin", std::nullopt},
      {"fieldidx_7_61.bin.tmp", std::nullopt},
      {"Fieldidx_7_61.bin", std::nullopt},
      {"fieldidx_7_61\xff.bin", std::nullopt},  // the name is not UTF-8
  };
  TempDir dir;
  std::vector<std::pair<uint64_t, std::string>> named;
  for (size_t i = 0; i < cases.size(); ++i) {
    dir.write(cases[i].name, tagged_image(static_cast<double>(i + 1)));
    EXPECT_EQ(parse_field_index_file_name(cases[i].name), cases[i].pair) << cases[i].name;
    if (cases[i].pair) named.push_back(*cases[i].pair);
  }
  Database db;
  ASSERT_TRUE(db.load_field_index_files(dir.path(), records_of(named)).ok());
  size_t loaded = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    if (!cases[i].pair) continue;
    ++loaded;
    FieldIndexRef index = db.find_field_index(cases[i].pair->first, cases[i].pair->second);
    ASSERT_EQ(index.form(), FieldIndexRef::Form::File) << cases[i].name;
    EXPECT_EQ(field_index_lookup(index, num_key(static_cast<double>(i + 1))), std::vector<NodeId>{i + 1})
        << cases[i].name;
  }
  EXPECT_EQ(db.view().field_index_files().size(), loaded);
}

TEST(LoadFieldIndexFiles, SkipsWhatIsNoImageAndLoadsNothingFromAMissingDirectory) {
  // Pairs 1 to 7 are named; 8 is an image no record names.
  const std::string good = tagged_image(5);
  std::string reaching = good;
  reaching[16 + 20] = 2;  // the id count: one id more than the file holds
  std::string other_magic = good;
  other_magic[5] = 'Y';
  TempDir dir;
  dir.write("fieldidx_1_61.bin", other_magic);
  dir.write("fieldidx_2_61.bin", good.substr(0, 15));
  dir.write("fieldidx_3_61.bin", "");
  dir.write("fieldidx_4_61.bin", reaching);
  std::filesystem::create_directory(dir.path() + "/fieldidx_5_61.bin");
  dir.write("fieldidx_6_61.bin", encode_field_index_entries({}));
  dir.write("fieldidx_7_61.bin", good);
  dir.write("fieldidx_8_61.bin", good);
  const std::vector<SnapBtree> records =
      records_of({{1, "a"}, {2, "a"}, {3, "a"}, {4, "a"}, {5, "a"}, {6, "a"}, {7, "a"}});
  Database db;
  ASSERT_TRUE(db.load_field_index_files(dir.path(), records).ok());
  EXPECT_EQ(db.view().field_index_files().size(), 2u);
  EXPECT_EQ(db.find_field_index(6, "a").form(), FieldIndexRef::Form::File);
  EXPECT_EQ(db.find_field_index(6, "a").id_count(), 0u);
  EXPECT_EQ(db.find_field_index(7, "a").form(), FieldIndexRef::Form::File);
  EXPECT_EQ(db.find_field_index(7, "a").id_count(), 1u);

  Database none;
  ASSERT_TRUE(none.load_field_index_files(dir.path() + "/missing", records).ok());
  EXPECT_TRUE(none.view().field_index_files().empty());
}

// ---- The accessors over an image against the index it was written from.

// Keys that exercise the order: kinds, -0.0 beside +0.0 (one key in the
// index), NaNs of both
// signs and infinities, texts that are prefixes of others, and one
// beyond ASCII. Several keys hold more than one id, in no sorted order.
std::vector<std::pair<IndexKey, std::vector<NodeId>>> awkward_keys() {
  return {
      {str_key("ab"), {40, 3}},
      {num_key(-0.0), {11}},
      {bool_key(true), {5, 50, 2}},
      {str_key("\xc3\xa9"), {44}},
      {num_key(kNaN), {19}},
      {null_key(), {1, 90}},
      {num_key(0.0), {12, 7}},
      {str_key(""), {41}},
      {num_key(-kInf), {9}},
      {num_key(-kNaN), {8}},
      {str_key("ab c"), {42}},
      {bool_key(false), {4}},
      {num_key(kInf), {18}},
      {str_key("a"), {39}},
      {num_key(-1.5), {10, 60}},
      {str_key("b"), {43}},
      {num_key(2), {13}},
  };
}

// Probes: every key and some absent ones between them.
std::vector<IndexKey> probes() {
  std::vector<IndexKey> out;
  for (auto& [key, ids] : awkward_keys()) out.push_back(key);
  for (IndexKey k : {num_key(1.0), num_key(-3.0), str_key("aa"), str_key("ab d"), str_key("c"), str_key("a\x01")})
    out.push_back(std::move(k));
  return out;
}

struct BothForms {
  OrderedIndex memory;
  FieldIndexFile file;
};

std::unique_ptr<BothForms> both_forms() {
  OrderedIndex::Builder builder;
  uint32_t slot = 0;
  for (auto& [key, ids] : awkward_keys())
    for (NodeId id : ids) builder.add(key, id, slot++);
  auto out = std::make_unique<BothForms>();
  out->memory = std::move(builder).finish();
  std::optional<FieldIndexFile> file = FieldIndexFile::from_bytes(encode_field_index_file(out->memory));
  EXPECT_TRUE(file.has_value());
  if (file) out->file = std::move(*file);
  return out;
}

TEST(FieldIndexImage, ScansInTheKeyOrder) {
  auto forms = both_forms();
  FieldIndexRef file(&forms->file);
  EXPECT_EQ(dump(field_index_scan(file, false)),
            (std::vector<std::string>{"null: 1 90", "false: 4", "true: 5 50 2", "-nan: 8", "-inf: 9",
                                      "-1.500000: 10 60", "+0.000000: 11 12 7", "+2.000000: 13",
                                      "+inf: 18", "+nan: 19", "'': 41", "'a': 39", "'ab': 40 3", "'ab c': 42",
                                      "'b': 43", "'\xc3\xa9': 44"}));
  // Descending reverses the entries, not the ids within one.
  std::vector<std::string> down = dump(field_index_scan(file, true));
  EXPECT_EQ(down.front(), "'\xc3\xa9': 44");
  EXPECT_EQ(down[13], "true: 5 50 2");
}

TEST(FieldIndexImage, AnswersAsTheInMemoryIndexItWasWrittenFrom) {
  auto forms = both_forms();
  FieldIndexRef memory(&forms->memory), file(&forms->file);
  ASSERT_EQ(memory.form(), FieldIndexRef::Form::InMemory);
  ASSERT_EQ(file.form(), FieldIndexRef::Form::File);

  for (bool descending : {false, true}) {
    EXPECT_EQ(dump(field_index_scan(file, descending)), dump(field_index_scan(memory, descending)));
    for (size_t stop : {size_t{1}, size_t{4}, size_t{100}}) {
      std::vector<NodeId> a, b;
      field_index_visit(memory, descending, [&](NodeId id) { a.push_back(id); return a.size() < stop; });
      field_index_visit(file, descending, [&](NodeId id) { b.push_back(id); return b.size() < stop; });
      EXPECT_EQ(a, b) << descending << " " << stop;
      // A key at a time: the scan's entries, each key's ids in one call.
      std::vector<std::vector<NodeId>> ka, kb, scanned;
      field_index_visit_keys(memory, descending, [&](std::span<const NodeId> ids, bool) {
        ka.emplace_back(ids.begin(), ids.end());
        return ka.size() < stop;
      });
      field_index_visit_keys(file, descending, [&](std::span<const NodeId> ids, bool) {
        kb.emplace_back(ids.begin(), ids.end());
        return kb.size() < stop;
      });
      for (const IndexEntry& e : field_index_scan(memory, descending))
        if (scanned.size() < stop) scanned.push_back(e.ids);
      EXPECT_EQ(ka, scanned) << descending << " " << stop;
      EXPECT_EQ(kb, scanned) << descending << " " << stop;
    }
  }
  EXPECT_EQ(file.id_count(), memory.id_count());
  EXPECT_EQ(file.lowest_key_above_null(), memory.lowest_key_above_null());
  EXPECT_EQ(file.highest_key(), memory.highest_key());

  std::vector<IndexBound> bounds = {IndexBound{IndexBound::Unbounded{}}};
  for (const IndexKey& k : probes()) {
    EXPECT_EQ(field_index_lookup(file, k), field_index_lookup(memory, k)) << key_text(k);
    bounds.push_back(IndexBound{IndexBound::Included{k}});
    bounds.push_back(IndexBound{IndexBound::Excluded{k}});
  }
  for (const IndexBound& lower : bounds)
    for (const IndexBound& upper : bounds)
      ASSERT_EQ(field_index_range(file, lower, upper), field_index_range(memory, lower, upper));

  // A few ranges spelled out, so that agreement is not agreement in error.
  auto range = [&](IndexBound lo, IndexBound hi) { return field_index_range(file, lo, hi); };
  using B = IndexBound;
  // The index files -0.0 under +0.0 and takes a probe of -0.0 as +0.0.
  EXPECT_EQ(range(B{B::Included{num_key(-0.0)}}, B{B::Included{num_key(0.0)}}), (std::vector<NodeId>{11, 12, 7}));
  EXPECT_EQ(field_index_lookup(file, num_key(-0.0)), (std::vector<NodeId>{11, 12, 7}));
  EXPECT_EQ(range(B{B::Excluded{str_key("a")}}, B{B::Included{str_key("ab c")}}), (std::vector<NodeId>{40, 3, 42}));
  EXPECT_EQ(range(B{B::Excluded{str_key("aa")}}, B{B::Excluded{str_key("b")}}), (std::vector<NodeId>{40, 3, 42}));
  EXPECT_TRUE(range(B{B::Included{num_key(2)}}, B{B::Included{num_key(-1.5)}}).empty());
  EXPECT_TRUE(range(B{B::Included{num_key(2)}}, B{B::Excluded{num_key(2)}}).empty());
  EXPECT_EQ(field_index_lookup(file, num_key(1.0)), std::nullopt);
  EXPECT_EQ(field_index_lookup(FieldIndexRef(), null_key()), std::nullopt);
}

// Each field of an entry set one past the end is refused; set exactly to
// the end it is kept, and every accessor stays inside the image (the
// sanitizer build sees any read beyond the buffer).
TEST(FieldIndexImage, RefusesImagesThatReachPastTheirEnd) {
  const std::string good = encode_field_index_entries({{num_key(1), {7, 9}}, {str_key("xy"), {4}}});
  const uint64_t size = good.size();
  auto with = [&](size_t entry, size_t field_at, int width, uint64_t value) {
    std::string bytes = good;
    for (int i = 0; i < width; ++i) bytes[16 + 24 * entry + field_at + i] = static_cast<char>(value >> (8 * i));
    return bytes;
  };
  // Entry 1: key at 16 + 48 + 9 = 73, length 3; ids at 80 + 16 = 96, one id.
  struct Case {
    const char* what;
    std::string bytes;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"key offset at the end, length 0", [&] {
         std::string b = with(1, 8, 4, 0);
         b[16 + 24] = static_cast<char>(size);
         return b;
       }(), true},
      {"key offset past the end", with(1, 0, 8, size + 1), false},
      {"key length one past the end", with(1, 8, 4, size - 73 + 1), false},
      {"key length to the end", with(1, 8, 4, size - 73), true},
      {"ids one past the end", with(1, 20, 4, 2), false},
      {"ids offset past the end", with(1, 12, 8, size - 4), false},
      {"huge id count", with(0, 20, 4, 0xFFFFFFFF), false},
      {"count beyond the table", [&] { std::string b = good; b[8] = 5; return b; }(), false},
      {"count of 2^60", [&] { std::string b = good; b[15] = 0x10; return b; }(), false},
      // One entry and nothing after the table: an empty key (Null) at the
      // end, no ids.
      {"the table fills the file", [] {
         std::string b = encode_field_index_entries({});
         b[8] = 1;
         b += std::string(24, '\0');
         b[16] = 40;
         b[16 + 12] = 40;
         return b;
       }(), true},
  };
  ASSERT_EQ(size, 104u);
  for (const Case& c : cases) {
    std::optional<FieldIndexFile> f = FieldIndexFile::from_bytes(c.bytes);
    ASSERT_EQ(f.has_value(), c.kept) << c.what;
    if (!f) continue;
    FieldIndexRef ref(&*f);
    field_index_scan(ref, false);
    field_index_range(ref, IndexBound{IndexBound::Unbounded{}}, IndexBound{IndexBound::Unbounded{}});
    field_index_lookup(ref, str_key("xy"));
    ref.highest_key();
  }
}

// ---- Queries over images, against the scan and the in-memory indexes.

const char* const kNodes[][2] = {
    {"c/n1", R"({"_collection":"c","a":7,"b":1,"x":10})"},
    {"c/n2", R"({"_collection":"c","a":"zzz","b":2,"x":3})"},
    {"c/n3", R"({"_collection":"c","x":5})"},
    {"c/n4", R"({"_collection":"c","a":[1],"b":"t","x":8})"},
    {"c/n5", R"({"_collection":"c","a":-0.0,"b":"u","x":1})"},
    {"c/n6", R"({"_collection":"c","a":6.5,"b":2.5,"x":12})"},
    {"c/n7", R"({"_collection":"c","a":0,"b":null,"x":7})"},
    {"c/n8", R"({"_collection":"c","a":9,"b":"t","x":2})"},
    {"g/1", R"({"_collection":"g","t":"ab","y":1})"},
    {"g/2", R"({"_collection":"g","t":"ab c","y":2.5})"},
    {"g/3", R"({"_collection":"g","t":"b","y":4})"},
    {"g/4", R"({"_collection":"g","t":"ab","y":-3})"},
};

std::vector<std::string> run(const Database& db, const std::string& sql) {
  auto planned = query::plan_sql_text(db, sql);
  EXPECT_TRUE(planned.ok()) << sql;
  if (!planned.ok()) return {};
  auto rows = query::run_query(std::move(planned).value());
  EXPECT_TRUE(rows.ok()) << sql;
  if (!rows.ok()) return {};
  std::vector<std::string> out;
  for (const query::HitRecord& r : *rows) out.push_back(r.key + " " + (r.payload ? json::to_string(*r.payload) : "-"));
  return out;
}

// Replaces every in-memory index of the database by its file image.
void into_images(Database& db) {
  std::vector<std::tuple<uint64_t, std::string, std::string>> encoded;
  db.view().btree_indexes().for_each([&](uint64_t hash, std::string_view field, const OrderedIndex& index) {
    encoded.emplace_back(hash, std::string(field), encode_field_index_file(index));
  });
  for (auto& [hash, field, bytes] : encoded) {
    TestHooks::btree_indexes(db).erase(hash, field);
    std::optional<FieldIndexFile> file = FieldIndexFile::from_bytes(std::move(bytes));
    ASSERT_TRUE(file);
    TestHooks::field_index_files(db).put(hash, field, std::make_shared<const FieldIndexFile>(std::move(*file)));
  }
}

class ImageQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    for (Database* db : {&scan, &memory, &images})
      for (const auto& node : kNodes) ASSERT_TRUE(db->put(node[0], node[1]).ok());
    for (Database* db : {&memory, &images}) {
      for (const char* f : {"a", "b", "x"}) db->build_btree_index("c", f);
      for (const char* f : {"t", "y"}) db->build_btree_index("g", f);
    }
    into_images(images);
  }
  // The rows of the three databases agree, and the images read as many
  // payloads as the in-memory indexes.
  void compare(const std::string& sql, bool ordered) {
    uint64_t before_memory = memory.view().payloads().read_count(), before_images = images.view().payloads().read_count();
    std::vector<std::string> from_images = run(images, sql);
    std::vector<std::string> from_memory = run(memory, sql);
    std::vector<std::string> from_scan = run(scan, sql);
    EXPECT_EQ(images.view().payloads().read_count() - before_images, memory.view().payloads().read_count() - before_memory) << sql;
    EXPECT_EQ(from_images, from_memory) << sql;
    if (!ordered) {
      std::sort(from_images.begin(), from_images.end());
      std::sort(from_scan.begin(), from_scan.end());
    }
    EXPECT_EQ(from_images, from_scan) << sql;
  }
  void put_everywhere(const char* slug, const char* text) {
    for (Database* db : {&scan, &memory, &images}) ASSERT_TRUE(db->put(slug, text).ok());
  }
  Database scan, memory, images;
};

const char* const kQueries[][2] = {
    {"SELECT x FROM c WHERE a > 5 AND b < 3", ""},
    {"SELECT x FROM c WHERE a >= 0 AND x < 100", ""},
    {"SELECT x FROM c WHERE x BETWEEN 2 AND 8", ""},
    {"SELECT x FROM c WHERE a = 0", ""},
    {"SELECT x FROM c WHERE b != 't'", ""},
    {"SELECT x FROM c WHERE x IN (1, 3, 12)", ""},
    {"SELECT x FROM c ORDER BY x", "ordered"},
    {"SELECT _key, x FROM c ORDER BY x DESC LIMIT 3", "ordered"},
    {"SELECT COUNT(x) AS n, MIN(x) AS lo, MAX(x) AS hi, SUM(x) AS s FROM c", "ordered"},
    {"SELECT COUNT(*) AS n FROM c WHERE a > 5", "ordered"},
    {"SELECT t, COUNT(*) AS n FROM g GROUP BY t ORDER BY t", "ordered"},
    {"SELECT t, SUM(y) AS s FROM g GROUP BY t", "ordered"},
    {"SELECT y FROM g WHERE t = 'ab' ORDER BY y", "ordered"},
};

TEST_F(ImageQueries, AnswerAsTheScanAndTheInMemoryIndexes) {
  ASSERT_EQ(images.find_field_index(seahash("c"), "x").form(), FieldIndexRef::Form::File);
  for (const auto& q : kQueries) compare(q[0], q[1][0] != '\0');
}

TEST_F(ImageQueries, AWriteTurnsTheImagesOfItsCollectionIntoIndexes) {
  put_everywhere("c/n9", R"({"_collection":"c","a":8,"b":2,"x":4})");
  put_everywhere("c/n1", R"({"_collection":"g","t":"b","y":0})");  // moves from c to g
  for (Database* db : {&scan, &memory, &images}) db->remove("c/n2");
  for (const char* f : {"a", "b", "x"})
    EXPECT_EQ(images.find_field_index(seahash("c"), f).form(), FieldIndexRef::Form::InMemory) << f;
  EXPECT_EQ(images.find_field_index(seahash("g"), "t").form(), FieldIndexRef::Form::InMemory);
  for (const auto& q : kQueries) compare(q[0], q[1][0] != '\0');
  // Each converted index equals a fresh build over the members.
  for (auto [c, f] : {std::pair("c", "a"), std::pair("c", "b"), std::pair("c", "x"), std::pair("g", "t"),
                      std::pair("g", "y")})
    EXPECT_EQ(dump(field_index_scan(images.find_field_index(seahash(c), f), false)),
              dump(images.collect_btree_index(seahash(c), f).scan(false)))
        << c << "." << f;
}

TEST_F(ImageQueries, UntouchedCollectionsKeepTheirImages) {
  put_everywhere("c/n9", R"({"_collection":"c","a":8,"b":2,"x":4})");
  EXPECT_EQ(images.find_field_index(seahash("g"), "t").form(), FieldIndexRef::Form::File);
  EXPECT_EQ(images.find_field_index(seahash("c"), "x").form(), FieldIndexRef::Form::InMemory);
}

TEST_F(ImageQueries, StatementsReachTheIndexesOfImages) {
  for (const char* sql : {"UPDATE c SET x = 6 WHERE a > 5", "DELETE FROM c WHERE x = 3", "UPDATE g SET y = 10 WHERE t = 'ab'"}) {
    for (Database* db : {&scan, &memory, &images}) ASSERT_TRUE(session::execute(*db, sql).ok()) << sql;
    for (const auto& q : kQueries) compare(q[0], q[1][0] != '\0');
  }
}

// A dropped index answers no more, whether it was an image or had been
// built again over one; a dropped table takes its images along.
TEST_F(ImageQueries, DroppedIndexesAndTablesLeaveNoImageBehind) {
  ASSERT_TRUE(session::execute(images, "CREATE INDEX ON c USING btree (x)").ok());
  ASSERT_TRUE(session::execute(images, "DROP INDEX ON c USING btree (x)").ok());
  EXPECT_FALSE(images.find_field_index(seahash("c"), "x"));
  ASSERT_TRUE(session::execute(images, "DROP TABLE g").ok());
  EXPECT_FALSE(images.find_field_index(seahash("g"), "t"));
  EXPECT_FALSE(images.find_field_index(seahash("g"), "y"));
}


// A random script of puts, re-puts, moves between collections and removes.
// Every so often all indexes are turned into images again; after every
// step each index, whatever its form, equals a fresh build over the
// members (keys and the order of ids).
TEST(ImageHandOver, EveryIndexEqualsAFreshBuildThroughoutAScript) {
  Database db;
  const char* collections[] = {"a", "b"};
  const char* fields[] = {"flag", "n", "s"};
  for (const char* c : collections)
    for (const char* f : fields) db.build_btree_index(c, f);
  std::mt19937 rng(20261216);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto value = [&](int kind) -> std::string {
    switch (kind) {
      case 0: return pick(2) ? "true" : "false";
      case 1: return std::to_string(pick(7) - 3);
      case 2: return pick(2) ? "-0.0" : "2.5";
      case 3: return "\"" + std::string(1, static_cast<char>('p' + pick(3))) + "\"";
      case 4: return "null";
      default: return "[1]";
    }
  };
  for (int step = 0; step < 800; ++step) {
    if (step % 97 == 0) into_images(db);
    std::string slug = "s" + std::to_string(pick(80));
    if (pick(8) == 0) {
      db.remove(slug);
    } else {
      json::Object payload;
      int collection = pick(9);
      if (collection < 7) payload["_collection"] = collections[collection % 2];
      for (const char* f : fields)
        if (pick(5) != 0) payload[f] = test_support::parse_json(value(pick(6)));
      ASSERT_TRUE(db.put(slug, json::to_string(json::Value(payload))).ok());
    }
    for (const char* c : collections)
      for (const char* f : fields)
        ASSERT_EQ(dump(field_index_scan(db.find_field_index(seahash(c), f), false)),
                  dump(db.collect_btree_index(seahash(c), f).scan(false)))
            << c << "." << f << " after step " << step;
  }
}

// A checkpoint taken while indexes are images writes them all again: none
// is deleted as stale, and a full open finds every one.
TEST(ImageHandOver, ACheckpointKeepsTheIndexesOfImages) {
  TempDir dir;
  std::vector<std::string> before;
  {
    auto db = std::move(open_database_dir(dir.path(), OpenOptions{})).value();
    for (const auto& node : kNodes) ASSERT_TRUE(db->put(node[0], node[1]).ok());
    for (const char* f : {"a", "x"}) db->build_btree_index("c", f);
    ASSERT_TRUE(db->compact().ok());
    before = dump(field_index_scan(db->find_field_index(seahash("c"), "x"), false));
    TestHooks::btree_indexes(*db).erase(seahash("c"), "a");
    TestHooks::btree_indexes(*db).erase(seahash("c"), "x");
    ASSERT_TRUE(
        db->load_field_index_files(dir.path(), records_of({{seahash("c"), "a"}, {seahash("c"), "x"}})).ok());
    ASSERT_EQ(db->find_field_index(seahash("c"), "x").form(), FieldIndexRef::Form::File);
    EXPECT_EQ(dump(field_index_scan(db->find_field_index(seahash("c"), "x"), false)), before);
    ASSERT_TRUE(db->compact().ok());
  }
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/" + field_index_file_name(seahash("c"), "a")));
  auto db = std::move(open_database_dir(dir.path(), OpenOptions{})).value();
  EXPECT_EQ(dump(field_index_scan(db->find_field_index(seahash("c"), "x"), false)), before);
  EXPECT_TRUE(db->find_field_index(seahash("c"), "a"));
}

}  // namespace
