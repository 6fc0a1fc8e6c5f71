// The log's checkpoint mark: its header field, which logs replay over which
// checkpoint, and the identity record of checkpoint.sums that older
// builds read as an ordinary entry.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "storage/checkpoint_sums.h"
#include "storage/wal/wal_format.h"
#include "storage/wal/wal_mark.h"

using namespace quendal;

namespace {

TEST(WalMark, HeaderFieldValues) {
  EXPECT_EQ(wal_header(true, encode_log_mark(LogOfCheckpoint{0x12345678})),
            std::string("QDWB\x78\x56\x34\x12", 8));
  EXPECT_EQ(wal_header(false, encode_log_mark(LogBeforeCheckpoint{})), std::string("QDWJ\x02\0\0\0", 8));
  EXPECT_EQ(wal_header(true, encode_log_mark(UnmarkedLog{})), wal_header(true));
  for (uint32_t field : {0u, 1u, 3u, 15u}) EXPECT_TRUE(std::holds_alternative<UnmarkedLog>(decode_log_mark(field)));
  EXPECT_TRUE(std::holds_alternative<LogBeforeCheckpoint>(decode_log_mark(2)));
  EXPECT_EQ(std::get<LogOfCheckpoint>(decode_log_mark(16)).identity, 16u);
  // No magic, or a header cut short: unmarked.
  EXPECT_TRUE(std::holds_alternative<UnmarkedLog>(log_mark_of(std::string("QDWB\x78\x56\x34", 7))));
  EXPECT_TRUE(std::holds_alternative<UnmarkedLog>(log_mark_of(std::string("XDWB\x78\x56\x34\x12", 8))));
  EXPECT_TRUE(std::holds_alternative<LogOfCheckpoint>(log_mark_of(std::string("QDWJ\x78\x56\x34\x12", 8))));
}

TEST(WalMark, WhichLogContinuesWhichCheckpoint) {
  const std::optional<uint32_t> none, seven(700), eight(800);
  EXPECT_TRUE(log_continues(UnmarkedLog{}, seven));
  EXPECT_TRUE(log_continues(UnmarkedLog{}, none));
  EXPECT_TRUE(log_continues(LogBeforeCheckpoint{}, none));
  EXPECT_FALSE(log_continues(LogBeforeCheckpoint{}, seven));
  EXPECT_TRUE(log_continues(LogOfCheckpoint{700}, seven));
  EXPECT_FALSE(log_continues(LogOfCheckpoint{700}, eight));
  EXPECT_TRUE(log_continues(LogOfCheckpoint{700}, none));

  EXPECT_TRUE(std::holds_alternative<LogOfCheckpoint>(mark_for_new_log(seven, true)));
  EXPECT_TRUE(std::holds_alternative<LogBeforeCheckpoint>(mark_for_new_log(none, false)));
  EXPECT_TRUE(std::holds_alternative<UnmarkedLog>(mark_for_new_log(none, true)));
}

TEST(WalMark, NewIdentitiesAreMarksAndNeverRepeatThePrevious) {
  uint32_t previous = new_checkpoint_identity(std::nullopt);
  for (int i = 0; i < 1000; ++i) {
    const uint32_t next = new_checkpoint_identity(previous);
    EXPECT_GE(next, kFirstCheckpointIdentity);
    EXPECT_NE(next, previous);
    previous = next;
  }
}

TEST(CheckpointSumsIdentity, RoundTripsOutsideTheFilesAsALengthOnlySelfEntry) {
  CheckpointSums sums;
  sums.files.push_back(FileSum{"nodes.bin", 40, 0xABCD, false});
  sums.identity = 0xC0FFEE;
  const std::string bytes = encode_checkpoint_sums(sums);
  Result<CheckpointSums> back = decode_checkpoint_sums(bytes);
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->files.size(), 1u);
  EXPECT_EQ(back->files[0].name, "nodes.bin");
  EXPECT_EQ(back->identity, std::optional<uint32_t>(0xC0FFEE));
  // As an older build reads it: one more entry, checkpoint.sums itself,
  // length only, at least 0 bytes, which every record on disk passes.
  const std::string self = std::string("\x0f\0", 2) + "checkpoint.sums" + "\x01" + std::string(8, '\0') +
                           std::string("\xEE\xFF\xC0\0", 4);
  EXPECT_TRUE(bytes.ends_with(self));
  // A record without an identity has none.
  sums.identity.reset();
  Result<CheckpointSums> plain = decode_checkpoint_sums(encode_checkpoint_sums(sums));
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->identity.has_value());
}

}  // namespace
