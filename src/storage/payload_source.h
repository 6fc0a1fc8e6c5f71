// Payload bytes that live outside the process: the interface through which
// the remote payload store reads them. The store itself stays in storage;
// what fetches the bytes (the block cache over an object store) lives with
// the remote engine and is handed in when the remote open builds the store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"

namespace quendal {

class PayloadSource {
 public:
  virtual ~PayloadSource() = default;
  // The bytes [offset, offset + length), clipped at the end of the object;
  // none when offset is at or past the end, empty bytes when length is 0.
  // An error, with the whole text the caller is to see (naming the
  // object), when the bytes cannot be fetched.
  virtual Result<std::optional<std::string>> read(uint64_t offset, uint64_t length) = 0;
  // The reads between begin_call and end_call serve one call of the
  // database (calls may nest; the outermost one counts). A source may keep
  // what such a call fetched until it ends, so that a call reading
  // payloads out of file order fetches each part once.
  virtual void begin_call() {}
  virtual void end_call() {}
};

}  // namespace quendal
