// Read-only file images (see file_image.h).
#include "storage/file_image.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quendal {

FileImage::~FileImage() { release(); }

FileImage::FileImage(FileImage&& other) noexcept
    : owned_(std::move(other.owned_)), mapped_(other.mapped_), size_(other.size_) {
  other.mapped_ = nullptr;
  other.size_ = 0;
}

FileImage& FileImage::operator=(FileImage&& other) noexcept {
  if (this == &other) return *this;
  release();
  owned_ = std::move(other.owned_);
  mapped_ = other.mapped_;
  size_ = other.size_;
  other.mapped_ = nullptr;
  other.size_ = 0;
  return *this;
}

void FileImage::release() {
  if (mapped_) ::munmap(const_cast<char*>(mapped_), size_);
  mapped_ = nullptr;
  size_ = 0;
}

Result<std::optional<FileImage>> FileImage::map(const std::string& path, Use use) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<FileImage>();
    return make_error(std::strerror(errno));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    Error e = make_error(std::strerror(errno));
    ::close(fd);
    return e;
  }
  FileImage image;
  if (st.st_size > 0) {
    const int populate = use == Use::Whole ? MAP_POPULATE : 0;
    void* at = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE | populate, fd, 0);
    if (at == MAP_FAILED) {
      Error e = make_error(std::strerror(errno));
      ::close(fd);
      return e;
    }
    // Lookups read a few scattered bytes each: no read-ahead and no
    // mapping of neighbouring pages, which would make a lookup's memory
    // grow with the file.
    if (use == Use::Lookups) (void)::madvise(at, static_cast<size_t>(st.st_size), MADV_RANDOM);
    (void)::madvise(at, static_cast<size_t>(st.st_size), MADV_NOHUGEPAGE);
    image.mapped_ = static_cast<const char*>(at);
    image.size_ = static_cast<size_t>(st.st_size);
  }
  ::close(fd);  // the mapping keeps the file
  return std::optional<FileImage>(std::move(image));
}

void FileImage::drop_resident() const {
  // The mapping is private and never written, so its pages are the file's.
  if (mapped_) (void)::madvise(const_cast<char*>(mapped_), size_, MADV_DONTNEED);
}

}  // namespace quendal
