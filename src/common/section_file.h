// The frame that gin.bin and search.bin share: an 8-byte magic, a u32
// count of sections, and each section opening with its name (u16 length,
// then UTF-8 bytes). What follows a section's name is each file's own
// (text_index/gin_file.h, search/search_file.h, which hold the magics).
// Every refusal names the file as its caller passes it, so the two files
// keep their own messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/byte_io.h"
#include "common/result.h"

namespace quendal::section_file {

// A read that ran out of bytes, in either file.
inline constexpr char kShortRead[] = "failed to fill whole buffer";

// The magic and the section count; "{file}: too many indexes" when the
// count does not fit its u32.
Result<std::string> begin(std::string_view file, std::string_view magic, size_t sections);
// The section count after the magic; "{file}: bad magic" or kShortRead.
Result<uint32_t> read_header(ByteReader& r, std::string_view file, std::string_view magic);

// A name with its u16 length; `too_long` is the refusal of a longer one.
Status put_name(std::string& out, std::string_view name, std::string_view too_long);
// A name with its u16 length; `not_utf8` is the refusal of one that is
// not valid UTF-8, kShortRead of one cut short.
Result<std::string> read_name(ByteReader& r, std::string_view not_utf8);

}  // namespace quendal::section_file
