// UUID texts. Random bytes come from getrandom(2), SHA-1 from libcrypto.
#include "scalar/uuid.h"

#include <openssl/sha.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "common/result.h"

namespace quendal {
namespace {

// Makes 16-byte identifiers and converts them to and from text. Both generators fill a byte array,
// one from the kernel's random bytes and one from a SHA-1 digest, then stamp it with set_version
// and format it with uuid_text. The name-based one first runs its namespace text through
// parse_uuid_text and uses the bytes below when that yields nothing.
constexpr UuidBytes kDnsNamespace = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                     0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

// Overwrites six bits and keeps the rest. With version 4, 0xab in byte 6 becomes 0x4b, and 0xff in
// byte 8 becomes 0xbf.
void set_version(UuidBytes& b, uint8_t version) {
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | (version << 4));
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<UuidBytes> parse_uuid_text(std::string_view text) {
  if (text.size() == 45 && text.substr(0, 9) == "urn:uuid:") {
    text.remove_prefix(9);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  if (text.size() == 36) {
    for (size_t dash : {8, 13, 18, 23})
      if (text[dash] != '-') return std::nullopt;
  } else if (text.size() != 32) {
    return std::nullopt;
  }
  UuidBytes out{};
  size_t k = 0;
  int high = -1;
  // `high` holds the first digit of a pair, or -1 between pairs. Both accepted lengths leave 32
  // digits, so `k` ends at 16.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.size() == 36 && (i == 8 || i == 13 || i == 18 || i == 23)) continue;
    int v = hex_value(text[i]);
    if (v < 0) return std::nullopt;
    if (high < 0) {
      high = v;
    } else {
      out[k++] = static_cast<uint8_t>(high << 4 | v);
      high = -1;
    }
  }
  return out;
}

std::string uuid_text(const UuidBytes& b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kDigits[b[i] >> 4];
    out += kDigits[b[i] & 0x0f];
  }
  return out;
}

std::string uuid4_text() {
  UuidBytes b;
  size_t got = 0;
  // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
  // asks for the remainder.
  while (got < b.size()) {
    ssize_t n = getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FatalError(std::string("could not retrieve random bytes for uuid: ") + std::strerror(errno));
    }
    got += static_cast<size_t>(n);
  }
  set_version(b, 4);
  return uuid_text(b);
}

std::string uuid5_text(std::string_view ns, std::string_view name) {
  UuidBytes space = parse_uuid_text(ns).value_or(kDnsNamespace);
  std::string input(reinterpret_cast<const char*>(space.data()), space.size());
  input.append(name);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  UuidBytes b;
  // The digest has 20 bytes; the first 16 are kept.
  std::memcpy(b.data(), digest, b.size());
  set_version(b, 5);
  return uuid_text(b);
}

}  // namespace quendal
