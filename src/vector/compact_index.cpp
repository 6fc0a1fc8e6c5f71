// The vecidx.bin writer: one pass through an 8192-byte buffer, every
// array element by element in little-endian order.
#include "vector/compact_index.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <unistd.h>

namespace quendal {

namespace {

// Serialises values to a stdio stream and remembers the first failure, so write_record needs no
// checks and write_vecidx_file tests ok() once at the end.
class LeWriter {
 public:
  explicit LeWriter(std::FILE* f) : f_(f) {}
  bool ok() const { return ok_; }
  void bytes(const void* p, size_t n) {
    // The n > 0 test keeps the null data() of an empty vector away from fwrite.
    if (ok_ && n > 0 && std::fwrite(p, 1, n, f_) != n) ok_ = false;
  }
  // The argument's type sets the field width, so the casts in write_record are part of the file
  // format.
  template <typename T>
  void le(T v) {
    // The machine is little-endian (x86-64); the bytes go as they are.
    bytes(&v, sizeof v);
  }

 private:
  std::FILE* f_;
  bool ok_ = true;
};

void write_record(LeWriter& w, const std::string& name, const CompactIndex& ix) {
  w.le(uint16_t(name.size()));
  w.bytes(name.data(), name.size());
  w.le(uint32_t(ix.dim));
  w.le(ix.min);
  w.le(ix.scale);
  w.le(ix.entry);
  w.le(uint32_t(ix.top_level));
  w.le(uint64_t(ix.ids.size()));
  w.bytes(ix.codes.data(), ix.codes.size());
  for (uint64_t id : ix.ids) w.le(id);
  // Writes n + 1 entries whatever offsets holds: missing ones become 0, so an empty index still
  // yields one.
  for (size_t i = 0; i <= ix.ids.size(); ++i) w.le(i < ix.offsets.size() ? ix.offsets[i] : uint32_t(0));
  w.le(uint64_t(ix.neighbours.size()));
  for (uint32_t n : ix.neighbours) w.le(n);
  w.le(uint32_t(ix.upper.size()));
  for (const auto& [index, levels] : ix.upper) {
    w.le(index);
    w.le(uint8_t(levels.size()));
    // The mask matches the byte just written: 256 levels store K = 0 and no lists.
    for (size_t k = 0; k < (levels.size() & 0xFF); ++k) {
      w.le(uint32_t(levels[k].size()));
      for (uint32_t x : levels[k]) w.le(x);
    }
  }
}

Error io_error(const std::string& what, const std::string& path, int err) {
  return make_error(what + " " + path + ": " + std::strerror(err));
}

}  // namespace

Status write_vecidx_file(const CompactIndexes& indexes, const std::string& path) {
  if (indexes.empty()) return {};
  for (const auto& [name, ix] : indexes)
    if (ix.shared_codes) return {};
  // For "d/vecidx.bin" this gives "d/vecidx.bin.tmp", in the same directory, so the rename stays
  // within one filesystem.
  std::string tmp = std::filesystem::path(path).replace_extension("bin.tmp").string();
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return io_error("cannot create", tmp, errno);
  char buffer[8192];
  std::setvbuf(f, buffer, _IOFBF, sizeof buffer);
  LeWriter w(f);
  w.bytes(kVecidxMagic, sizeof kVecidxMagic);
  w.le(uint32_t(indexes.size()));
  for (const auto& [name, ix] : indexes) write_record(w, name, ix);
  // fflush must precede fsync, which sees only what has left the stdio buffer.
  bool ok = w.ok() && std::fflush(f) == 0 && ::fsync(fileno(f)) == 0;
  // Saved now because fclose may overwrite errno.
  int err = errno;
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) return io_error("cannot write", tmp, err);
  if (std::rename(tmp.c_str(), path.c_str()) != 0) return io_error("cannot rename", tmp, errno);
  return {};
}

}  // namespace quendal
