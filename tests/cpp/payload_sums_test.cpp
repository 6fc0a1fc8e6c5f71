// Block sums of payloads.bin: a damaged block fails exactly the reads that
// touch it, with its offset, and never returns its bytes; the sums a
// writer keeps stay those of its file when a crash left them out of step.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/crc32c.h"
#include "storage/payload_store.h"
#include "storage/payload_sums.h"
#include "temp_dir.h"

using namespace quendal;
using test_support::TempDir;

namespace {

constexpr uint64_t B = kPayloadBlock;

// payloads.bin of three full blocks and a partial fourth, appended in
// pieces that cross the block ends, with its sums beside it.
struct SummedFile {
  TempDir dir;
  std::string bytes;
  PayloadSeal seal;

  SummedFile() {
    dir.create();
    for (uint64_t i = 0; bytes.size() < 3 * B + 1000; ++i) bytes += std::string(997, static_cast<char>('a' + i % 26));
    int fd = ::open(payloads().c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    PayloadStore store = PayloadStore::adopt_file(fd, 0);
    store.set_block_sums(std::move(PayloadSumWriter::create(sums()).value()));
    for (size_t at = 0; at < bytes.size(); at += 997) store.append(std::string_view(bytes).substr(at, 997));
    EXPECT_TRUE(store.sync().ok());
    seal = store.file()->sums()->seal();
  }
  std::string payloads() const { return dir.file("payloads.bin"); }
  std::string sums() const { return dir.file("payloads.sums"); }
  void flip(uint64_t at) {
    bytes[at] ^= 0x5A;
    dir.write("payloads.bin", bytes);
  }
  std::vector<uint32_t> recorded() const { return decode_payload_sums(dir.read("payloads.sums")).value(); }
  PayloadStore reader() const {
    PayloadStore store = PayloadStore::read_only(payloads(), bytes.size()).value();
    store.set_block_check(std::make_unique<PayloadBlockCheck>(recorded(), seal));
    return store;
  }
};

TEST(PayloadSums, TheWriterSumsEveryFullBlockAndSealsThePartialOne) {
  SummedFile f;
  std::vector<uint32_t> want;
  for (uint64_t b = 0; b < 3; ++b) want.push_back(crc32c(std::string_view(f.bytes).substr(b * B, B)));
  EXPECT_EQ(f.recorded(), want);
  EXPECT_EQ(f.seal.length, f.bytes.size());
  EXPECT_EQ(f.seal.tail_crc, crc32c(std::string_view(f.bytes).substr(3 * B)));
}

struct ReadCase {
  const char* name;
  uint64_t offset;
  uint64_t length;
  bool passes;
};

// With a byte of block 1 changed: reads inside other blocks pass, any read
// touching block 1 fails, again on a second try, naming the block.
TEST(PayloadSums, ADamagedBlockFailsTheReadsThatTouchIt) {
  SummedFile f;
  f.flip(B + 500);
  const PayloadStore store = f.reader();
  const ReadCase cases[] = {
      {"inside block 0", 10, 100, true},
      {"inside block 1", B + 10, 100, false},
      {"from block 0 into block 1", B - 50, 100, false},
      {"inside block 2", 2 * B + 5, 100, true},
      {"from block 2 into the partial block", 3 * B - 10, 500, true},
      {"inside block 1 again", B + 600, 10, false},
  };
  for (const ReadCase& c : cases) {
    std::string out;
    EXPECT_EQ(store.read_into(c.offset, c.length, out), c.passes) << c.name;
    Status failure = store.take_read_failure();
    if (c.passes) {
      EXPECT_TRUE(failure.ok()) << c.name;
      EXPECT_EQ(out, f.bytes.substr(c.offset, c.length)) << c.name;
    } else {
      ASSERT_FALSE(failure.ok()) << c.name;
      EXPECT_EQ(failure.error().message, "payloads.bin is damaged at offset 65536") << c.name;
    }
  }
  EXPECT_TRUE(store.take_read_failure().ok());
}

TEST(PayloadSums, ThePartialLastBlockIsCheckedAgainstItsSeal) {
  SummedFile f;
  int fd = ::open(f.payloads().c_str(), O_RDONLY);
  EXPECT_TRUE(check_payload_tail(fd, f.seal).ok());
  ::close(fd);
  f.flip(3 * B + 999);
  fd = ::open(f.payloads().c_str(), O_RDONLY);
  Status tail = check_payload_tail(fd, f.seal);
  ::close(fd);
  ASSERT_FALSE(tail.ok());
  EXPECT_EQ(tail.error().message, "payloads.bin is damaged at offset 196608");
}

// A kill may leave the sums behind the file (a sum not written, or half
// written); a lost power cut may leave them ahead of a file that lost its
// last appends, or keep a sum whose block's bytes it lost. Resuming gives
// the sums of the file as it is past the checkpoint's seal, and keeps the
// sealed ones below it, which the block check compares with the file.
TEST(PayloadSums, ResumingBringsTheSumsInStepWithTheFile) {
  struct Cut {
    const char* name;
    uint64_t sums_len;      // the sums file cut to this length
    uint64_t payload_len;   // the payload file cut to this length
    uint64_t zero_from, zero_to;  // then these bytes of it zeroed
  };
  const uint64_t whole = kPayloadSumsHeader + 12;
  const uint64_t sealed = B + 500;  // the checkpoint ends in block 1
  const Cut cuts[] = {
      {"in step", whole, 3 * B + 1000, 0, 0},
      {"a torn last sum", whole - 2, 3 * B + 1000, 0, 0},
      {"two sums missing", whole - 8, 3 * B + 1000, 0, 0},
      {"sums past the file", whole, 2 * B + 10, 0, 0},
      {"the appends after the seal lost", whole, 3 * B + 1000, sealed, 3 * B + 1000},
      {"a later append lost", whole, 3 * B + 1000, 2 * B + 7, 2 * B + 9},
      {"damage below the seal", whole, 3 * B + 1000, 10, 20},
  };
  for (const Cut& c : cuts) {
    SummedFile f;
    const std::vector<uint32_t> written = f.recorded();
    std::filesystem::resize_file(f.sums(), c.sums_len);
    std::string kept = f.bytes.substr(0, c.payload_len);
    std::fill(kept.begin() + c.zero_from, kept.begin() + c.zero_to, '\0');
    f.dir.write("payloads.bin", kept);
    int fd = ::open(f.payloads().c_str(), O_RDWR);
    std::unique_ptr<PayloadSumWriter> w =
        std::move(PayloadSumWriter::resume(f.sums(), fd, c.payload_len, sealed).value());
    std::vector<uint32_t> want;
    for (uint64_t b = 0; b < c.payload_len / B; ++b)
      want.push_back(b < sealed / B && b < (c.sums_len - kPayloadSumsHeader) / 4
                         ? written[b]
                         : crc32c(std::string_view(kept).substr(b * B, B)));
    EXPECT_EQ(w->sums(), want) << c.name;
    EXPECT_EQ(f.recorded(), want) << c.name;
    EXPECT_EQ(w->seal().tail_crc, crc32c(std::string_view(kept).substr(c.payload_len / B * B))) << c.name;
    ::close(fd);
  }
}

}  // namespace
