// The session's guard around a read: a payload fetch of a remote handle
// can fail in the middle of a query, and a row it dropped would look like
// an absent document. Every session call that reads payloads runs inside
// checked_read, which turns such a failure into the call's error.
#pragma once

#include <utility>

#include "common/result.h"
#include "lib/database.h"
#include "storage/payload_store.h"

namespace quendal::session {

// Runs a read, then fails it with the first payload fetch that failed
// while it ran: a fetch failure says nothing about the document, so no row
// may be dropped or answered as absent because of it.
// The read is one call of the payload store (PayloadCallScope): a remote
// handle fetches each block it needs once while it runs.
template <typename F>
auto checked_read(const Database& db, F&& read) -> decltype(read()) {
  (void)db.view().payloads().take_read_failure();
  auto result = [&] {
    PayloadCallScope call(db.view().payloads());
    return read();
  }();
  if (Status failed = db.view().payloads().take_read_failure(); !failed.ok()) return std::move(failed).error();
  return result;
}

}  // namespace quendal::session
