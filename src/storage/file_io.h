// Writing a whole buffer to a descriptor, reading a whole range back, and
// flushing a file or a directory to disk: the descriptor calls that the
// log writer, the checkpoint files, the snapshot writer and the payload
// files share. A call the system
// interrupts is repeated; every other failure carries the system's text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quendal {

// Writes all of `bytes` at the descriptor's position. A write that accepts
// no byte fails with `no_progress`, the caller's own text for it.
Status write_all(int fd, std::string_view bytes, std::string_view no_progress);
// Reads exactly `length` bytes at `offset` into `out` (resized to fit).
// False when the file ends first or the read fails.
bool read_at(int fd, uint64_t offset, uint64_t length, std::string& out);
// Flushes a file's data and metadata (fsync).
Status sync_file(int fd);
// Flushes a file's data and what reading it back needs (fdatasync).
Status sync_file_data(int fd);
// Flushes a directory's entries. A file system that cannot flush a
// directory (EINVAL) keeps its entries durable by other means: no error.
Status sync_directory(const std::string& dir);

}  // namespace quendal
