// UUID texts: random version 4 and name-based (SHA-1) version 5, written
// as 36 lower-case characters in groups of 8-4-4-4-12.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quendal {

using UuidBytes = std::array<uint8_t, 16>;

// A new random identifier from the operating system's cryptographic
// source; a source that fails ends the call with a FatalError.
std::string uuid4_text();

// The version 5 identifier of `name` in the namespace `ns`, given as 32 hex
// digits, the hyphenated form, that form in braces, or "urn:uuid:" and
// that form; any other namespace text means the DNS namespace.
std::string uuid5_text(std::string_view ns, std::string_view name);

// The 16 bytes of a UUID text in one of those four forms.
std::optional<UuidBytes> parse_uuid_text(std::string_view text);
std::string uuid_text(const UuidBytes& bytes);

}  // namespace quendal
