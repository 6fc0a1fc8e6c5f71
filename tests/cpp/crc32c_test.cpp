// The hardware CRC-32C against the table form: every length around the
// three-stream rounds and the word tails, and a known value.
#include <gtest/gtest.h>

#include <string>

#include "common/crc32c.h"

namespace quendal {
namespace {

TEST(Crc32c, HardwareAndTableAgree) {
  EXPECT_EQ(crc32c("123456789"), 0xE3069283u);
  std::string bytes(3 * 8192 * 2 + 300, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  for (size_t n : {0, 1, 7, 8, 9, 63, 24575, 24576, 24577, 49152, 49259}) {
    std::string_view v(bytes.data() + 3, n);
    EXPECT_EQ(crc32c_update(crc32c_init(), v), crc32c_update_table(crc32c_init(), v)) << n;
  }
}

}  // namespace
}  // namespace quendal
