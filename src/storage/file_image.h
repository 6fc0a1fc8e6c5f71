// The read-only bytes of one checkpoint file: held in a buffer, or mapped
// from the file. A mapped image costs no memory until its pages are read,
// which is what lets a paged open answer from large files without loading
// them. A mapping stays valid for the image's life because no checkpoint
// file is ever changed in place: a new checkpoint renames new files over
// the old names, and the old inode lives on under the mapping.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quendal {

class FileImage {
 public:
  FileImage() = default;
  // An image of bytes held in memory.
  explicit FileImage(std::string bytes) : owned_(std::move(bytes)) {}
  ~FileImage();
  FileImage(FileImage&& other) noexcept;
  FileImage& operator=(FileImage&& other) noexcept;
  FileImage(const FileImage&) = delete;
  FileImage& operator=(const FileImage&) = delete;

  // How the mapping will be read: by scattered lookups (pages mapped as
  // touched, no read-ahead), or whole, front to back, by a caller that
  // reads every page once (all of them mapped at once, from the page
  // cache, with no copy and no fault per page).
  enum class Use : uint8_t { Lookups, Whole };
  // Maps the file read-only; none when it does not exist, the system's
  // text for any other failure. An empty file is an empty image.
  static Result<std::optional<FileImage>> map(const std::string& path, Use use = Use::Lookups);

  std::string_view bytes() const { return mapped_ ? std::string_view(mapped_, size_) : std::string_view(owned_); }
  size_t size() const { return bytes().size(); }
  bool is_mapped() const { return mapped_ != nullptr; }
  // Gives back the resident pages of a mapped image (they are read again
  // from the file when next touched); nothing for bytes held in memory.
  void drop_resident() const;

 private:
  void release();

  std::string owned_;
  const char* mapped_ = nullptr;
  size_t size_ = 0;
};

}  // namespace quendal
