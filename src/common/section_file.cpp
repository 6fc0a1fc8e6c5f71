// The shared frame of the text-index files (see section_file.h).
#include "common/section_file.h"

#include "common/utf8.h"

namespace quendal::section_file {

// Writers call begin and then put_name for each section; readers mirror them with read_header and
// read_name. Integers are little-endian, and sizes are checked before they are narrowed to their
// stored width.
Result<std::string> begin(std::string_view file, std::string_view magic, size_t sections) {
  if (sections > 0xFFFFFFFFu) return make_error(std::string(file) + ": too many indexes");
  std::string out(magic);
  put_le(out, sections, 4);
  return out;
}

Result<uint32_t> read_header(ByteReader& r, std::string_view file, std::string_view magic) {
  std::string_view found;
  if (!r.take(magic.size(), &found) || found != magic) return make_error(std::string(file) + ": bad magic");
  uint32_t sections;
  if (!r.le(&sections)) return make_error(kShortRead);
  return sections;
}

Status put_name(std::string& out, std::string_view name, std::string_view too_long) {
  // Checked before anything is appended, so a refusal leaves out unchanged.
  if (name.size() > 0xFFFF) return make_error(std::string(too_long));
  put_le(out, name.size(), 2);
  out.append(name);
  return {};
}

Result<std::string> read_name(ByteReader& r, std::string_view not_utf8) {
  uint16_t length;
  std::string_view name;
  // The length must be read first, since it decides how many bytes take asks for.
  if (!r.le(&length) || !r.take(length, &name)) return make_error(kShortRead);
  if (!valid_utf8(name)) return make_error(std::string(not_utf8));
  return std::string(name);
}

}  // namespace quendal::section_file
