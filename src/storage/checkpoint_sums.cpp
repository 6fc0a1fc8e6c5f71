// The codec of checkpoint.sums and the check of a file against it. Files
// are read in 1 MiB chunks and summed by the hardware CRC-32C as they come,
// so a check costs about one read of the file from the page cache.
#include "storage/checkpoint_sums.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/byte_io.h"
#include "common/crc32c.h"
#include "storage/checkpoint_files.h"

namespace quendal {
namespace {

// Records what each file of a checkpoint should look like and judges files against that record.
// Encoding adds one extra entry that carries the identity, and decoding takes it out again.
// check_file and check_bytes apply the same rules, chosen by an entry's flags, to a file on disk
// (summed by sum_path) and to bytes in memory. refresh_checkpoint_sum joins the parts: it reads
// and decodes the record, sums the file anew, edits its entry and replaces the record atomically.
constexpr char kMagic[8] = {'Q', 'D', 'S', 'U', 'M', 'S', '\0', '\0'};

// The size and CRC-32C of a file's bytes; none when it does not exist.
struct Summed {
  uint64_t size = 0;
  uint32_t crc = 0;
};

// With `limit`, only the first `limit` bytes are summed (and counted).
Result<std::optional<Summed>> sum_path(const std::string& path, std::string_view name,
                                       uint64_t limit = ~uint64_t{0}) {
  if (path.empty()) return std::optional<Summed>();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<Summed>();
    return make_error("checkpoint file " + std::string(name) + ": " + std::strerror(errno));
  }
  Summed out;
  // A running state, not yet a CRC; crc32c_final turns it into one after the loop.
  uint32_t state = crc32c_init();
  std::string buf(size_t{1} << 20, '\0');
  while (out.size < limit) {
    // The cap stops the count exactly at `limit`, so a file longer than a recorded prefix still
    // gives the recorded size.
    ssize_t n = ::read(fd, buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), limit - out.size)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Built before the close, which may change errno.
      Error e = make_error("checkpoint file " + std::string(name) + ": " + std::strerror(errno));
      ::close(fd);
      return e;
    }
    // A file shorter than `limit` ends here with a smaller size, which check_file reports as
    // Damaged.
    if (n == 0) break;
    state = crc32c_update(state, std::string_view(buf.data(), static_cast<size_t>(n)));
    out.size += static_cast<uint64_t>(n);
  }
  ::close(fd);
  out.crc = crc32c_final(state);
  return std::optional<Summed>(out);
}

// The identity's entry (see the header).
FileSum identity_entry(uint32_t identity) {
  return FileSum{kCheckpointSumsName, 0, identity, /*length_only=*/true};
}

}  // namespace

// The pointer leads into `files`, so a later set or drop may invalidate it.
const FileSum* CheckpointSums::find(std::string_view name) const {
  for (const FileSum& f : files)
    if (f.name == name) return &f;
  return nullptr;
}

void CheckpointSums::set(FileSum sum) {
  for (FileSum& f : files) {
    if (f.name == sum.name) {
      // Replaced in place, so the order of the entries does not change.
      f = std::move(sum);
      return;
    }
  }
  files.push_back(std::move(sum));
}

void CheckpointSums::drop(std::string_view name) {
  files.erase(std::remove_if(files.begin(), files.end(), [&](const FileSum& f) { return f.name == name; }),
              files.end());
}

FileSum sum_of_bytes(std::string name, std::string_view bytes) {
  return FileSum{std::move(name), bytes.size(), crc32c(bytes), false};
}

std::string encode_checkpoint_sums(const CheckpointSums& sums) {
  // A copy, so that the identity's entry does not end up in the caller's `files`.
  std::vector<FileSum> entries = sums.files;
  if (sums.identity) entries.push_back(identity_entry(*sums.identity));
  std::string body;
  // Counts the identity too: three files and an identity write 4.
  put_le(body, entries.size(), 4);
  for (const FileSum& f : entries) {
    put_le(body, f.name.size(), 2);
    body.append(f.name);
    // An entry with length_only and tail_summed writes 1 | 4 = 5; one with prefix alone writes 2.
    put_le(body, (f.length_only ? 1 : 0) | (f.prefix ? 2 : 0) | (f.tail_summed ? 4 : 0), 1);
    put_le(body, f.size, 8);
    put_le(body, f.crc, 4);
  }
  std::string out(kMagic, sizeof kMagic);
  put_le(out, kCheckpointSumsVersion, 4);
  put_le(out, crc32c(body), 4);
  out.append(body);
  return out;
}

Result<CheckpointSums> decode_checkpoint_sums(std::string_view bytes) {
  const Error damaged = make_error(damaged_file_text(kCheckpointSumsName));
  if (bytes.size() < 16 || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) return damaged;
  ByteReader head(bytes.substr(8, 8));
  uint32_t version = 0, crc = 0;
  head.le(&version);
  head.le(&crc);
  const std::string_view body = bytes.substr(16);
  // A newer version is believed only if the CRC matches, so a scrambled file is reported as
  // damaged, not as newer. This relies on later formats keeping the CRC's place and coverage.
  if (version > kCheckpointSumsVersion && crc32c(body) == crc)
    return make_error(version_refusal("checkpoint sums", kCheckpointSumsName, version, kCheckpointSumsVersion));
  if (version != kCheckpointSumsVersion || crc32c(body) != crc) return damaged;
  ByteReader r(body);
  uint32_t count = 0;
  // The smallest entry, with an empty name, takes 2 + 1 + 8 + 4 = 15 bytes. The count is held
  // against that before reserve allocates for it.
  if (!r.le(&count) || !r.fits(count, 2 + 1 + 8 + 4)) return damaged;
  CheckpointSums out;
  out.files.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    uint16_t len = 0;
    std::string_view name;
    uint8_t flags = 0;
    FileSum f;
    if (!r.le(&len) || !r.take(len, &name) || !r.le(&flags) || !r.le(&f.size) || !r.le(&f.crc)) return damaged;
    // Copied, because the view points into the caller's bytes.
    f.name.assign(name);
    f.length_only = (flags & 1) != 0;
    f.prefix = (flags & 2) != 0;
    f.tail_summed = (flags & 4) != 0;
    // Kept out of `files`; otherwise encoding the record again would write this entry twice.
    if (f.name == kCheckpointSumsName) {
      out.identity = f.crc;
      continue;
    }
    out.files.push_back(std::move(f));
  }
  // Bytes left after the last entry mean that the count and the body disagree.
  if (r.remaining() != 0) return damaged;
  return out;
}

std::string damaged_file_text(std::string_view name) {
  return "checkpoint file " + std::string(name) + " is damaged";
}

std::string missing_file_text(std::string_view name) {
  return "checkpoint file " + std::string(name) + " is missing";
}

Result<FileState> check_file(const std::string& path, const FileSum& sum) {
  if (sum.length_only) {
    if (path.empty()) return FileState::Missing;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return FileState::Missing;
      return make_error("checkpoint file " + sum.name + ": " + std::strerror(errno));
    }
    // Growth is allowed: with 100 recorded, a file of 140 bytes is Intact and one of 90 Damaged.
    // The contents are not read, so a tail sum is not compared here.
    return static_cast<uint64_t>(st.st_size) >= sum.size ? FileState::Intact : FileState::Damaged;
  }
  QD_ASSIGN_OR_RETURN(std::optional<Summed> got, sum_path(path, sum.name, sum.prefix ? sum.size : ~uint64_t{0}));
  if (!got) return FileState::Missing;
  return got->size == sum.size && got->crc == sum.crc ? FileState::Intact : FileState::Damaged;
}

FileState check_bytes(std::string_view bytes, const FileSum& sum) {
  if (sum.length_only) return bytes.size() >= sum.size ? FileState::Intact : FileState::Damaged;
  // Shorter input is left as it is and fails the size comparison below.
  if (sum.prefix && bytes.size() >= sum.size) bytes = bytes.substr(0, sum.size);
  return bytes.size() == sum.size && crc32c(bytes) == sum.crc ? FileState::Intact : FileState::Damaged;
}

Result<std::optional<FileSum>> sum_of_file(const std::string& path, std::string name) {
  QD_ASSIGN_OR_RETURN(std::optional<Summed> got, sum_path(path, name));
  if (!got) return std::optional<FileSum>();
  return std::optional<FileSum>(FileSum{std::move(name), got->size, got->crc, false});
}

Status refresh_checkpoint_sum(const std::string& dir, std::string_view name) {
  QD_ASSIGN_OR_RETURN(std::optional<std::string> bytes, read_file_in(dir, kCheckpointSumsName));
  // A directory without a record stays without one; a record made here would list this file alone.
  if (!bytes) return {};
  // A record that does not decode ends the refresh with an error and is not overwritten. The
  // identity passes through decoding and encoding unchanged.
  QD_ASSIGN_OR_RETURN(CheckpointSums sums, decode_checkpoint_sums(*bytes));
  QD_ASSIGN_OR_RETURN(std::optional<FileSum> now, sum_of_file(path_in(dir, name), std::string(name)));
  // The new entry sums the whole file and has its flags off, whatever flags the old one had.
  if (now) sums.set(std::move(*now));
  else sums.drop(name);
  return write_file_atomic(dir, kCheckpointSumsName, encode_checkpoint_sums(sums));
}

}  // namespace quendal
