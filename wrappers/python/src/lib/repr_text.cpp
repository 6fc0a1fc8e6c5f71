// Quoted texts and payload previews for the reprs (see repr_text.h).
#include "repr_text.h"

#include "common/debug_text.h"

namespace quendal::py {

namespace {

constexpr size_t kPreviewBytes = 80;

}  // namespace

std::string quoted(std::string_view text) { return text_debug_form(text); }

std::string_view payload_preview(std::string_view payload) {
  if (payload.size() <= kPreviewBytes) return payload;
  size_t end = kPreviewBytes;
  while (end > 0 && (static_cast<uint8_t>(payload[end]) & 0xC0) == 0x80) --end;
  return payload.substr(0, end);
}

}  // namespace quendal::py
